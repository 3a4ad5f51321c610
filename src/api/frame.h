// What every endpoint of the API shares: the request as the router hands it over (with its path
// parameters), the way JSON answers and error envelopes are written, the event write for a
// completed change and the failure-logging convention. Pure helpers over the Dependencies record;
// thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/dependencies.h"
#include "core/json.h"
#include "core/log.h"
#include "http/message.h"

namespace lurvik::api {

// A request after the middleware chain, as an endpoint sees it.
struct RouteRequest {
  const http::Request& http;
  // The request's identifier: its "X-Request-Id" when given, else one made by the router.
  std::string requestID;
  // The peer's address, or the client address named by a forwarding header.
  std::string remoteAddr;
  // The values of the pattern's "{name}" segments, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;

  // The value of the path parameter, or "" when the pattern has none of that name.
  std::string_view Param(std::string_view name) const;
  const core::Context& context() const { return http.context; }
};

// An endpoint: answers one routed request with the router's copy of the Dependencies.
using Endpoint = http::Response (*)(const Dependencies& deps, const RouteRequest& request);

// A JSON answer: "Content-Type: application/json", the status, and the value as compact JSON with
// the HTML-safe escapes, followed by one newline. Objects assembled from keys and values (Json)
// come out sorted by key; records (OrderedJson) keep their member order.
http::Response writeJSON(int status, const core::Json& value);
http::Response writeJSON(int status, const core::OrderedJson& value);

// A JSON answer like writeJSON's whose value write(core::JsonWriter&) writes straight into the
// body, for answers worth writing without a document tree. write writes exactly one value.
template <typename Write>
http::Response writeJSONWith(int status, Write&& write);

// The error envelope {"error": code} with the status.
http::Response writeError(int status, std::string_view code);

// Writes one event for a completed change when an event log is wired, under the request's
// context. A failed write is logged as "event log write failed" and never changes the answer.
void emitEvent(const core::Context& ctx, std::string_view level, std::string_view category,
               std::string_view message, const core::Json& meta, const Dependencies& deps);

// The failure convention for a storage or service call: logs message at error level with the
// given attributes (the path identifier first where there is one, then "error"), and answers 500
// "internal_error". The failure text never reaches the client.
http::Response internalError(const Dependencies& deps, std::string_view message,
                             std::initializer_list<core::Field> fields);

// Implementation details below.

http::Response jsonResponse(int status, std::string body);
// The same with the final newline already in text.
http::Response jsonText(int status, std::string text);

template <typename Write>
http::Response writeJSONWith(int status, Write&& write) {
  std::string body;
  core::JsonWriter w(body);
  std::forward<Write>(write)(w);
  return jsonResponse(status, std::move(body));
}

}  // namespace lurvik::api
