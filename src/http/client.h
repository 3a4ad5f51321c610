// Client: the daemon's one outbound HTTP client (HTTP jobs and the failure webhook), built on
// libcurl. A request is bounded by the caller's Context, which ends it promptly whether it is
// connecting, waiting for an answer or reading one, and by the client's own time-out if it has
// one. Redirects are followed up to kMaxRedirects in a row, certificates are verified, proxies
// come from the usual environment variables (http_proxy, https_proxy, no_proxy, ...) except for
// the loopback interface, which is always reached directly, and only http and https are spoken. A
// Client holds no mutable state: one may serve any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/message.h"

namespace lurvik::http {

struct ClientRequest {
  std::string method;  // a token such as "GET"
  std::string url;     // an absolute http or https URL
  // Sent as given, in order, after the client's own defaults (host, user agent, content length,
  // accepted encodings), which a field of the same name replaces. "Content-Length" and
  // "Transfer-Encoding" are the client's alone: the body is framed from its size.
  Headers headers;
  std::string body;  // none when empty, except that POST, PUT and PATCH send an empty one
};

// A request with a checked method ("" means GET) and URL. Fails with "invalid method %q" when
// the method is not a token, or with "parse url: ..." when the URL is not a valid URI reference.
core::Result<ClientRequest> NewRequest(std::string_view method, std::string_view url,
                                       std::string body = "");

struct ClientResponse {
  int status = 0;
  // The status as received: the code, a blank and the reason phrase ("404 Not Found"); the
  // standard phrase stands in when the server sent none.
  std::string statusText;
  // The header fields of the final answer, in the order received.
  Headers headers;
  // The first bytes of the body, at most the maxBodyBytes asked for; the rest is never read, and
  // stopping there is not a failure.
  std::string body;
  // Set when the answer arrived but reading its body failed (the connection broke, the context
  // ended, the content could not be decoded); body then holds what came before.
  std::optional<core::Error> readError;
};

// Is() by the error of a request that found nobody listening: the connection was refused or the
// address could not be reached. Its cause-chain holds, between the two, the system's reason in
// lower case ("connection refused").
const core::Error& ErrCouldNotConnect();

class Client {
 public:
  static constexpr int kMaxRedirects = 10;

  // timeout bounds each whole exchange, redirects and body included; zero means none.
  explicit Client(std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());

  // Sends req and reads at most maxBodyBytes of the final answer's body (0: none at all, the
  // exchange ends with the answer's header). Fails when no answer arrived: with libcurl's own
  // text (for example "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to
  // server"), with "invalid header field name %q" or "invalid header field value for %q" for a
  // header that would break the request's framing, or, when ctx ended or the time-out passed,
  // with an error that Is() that context error. Blocks the calling thread.
  core::Result<ClientResponse> Do(const core::Context& ctx, const ClientRequest& req,
                                  size_t maxBodyBytes) const;

 private:
  std::chrono::nanoseconds timeout_;
};

// The canonical form of a header name: the first letter and every letter after a hyphen in upper
// case, all other letters in lower case ("x-request-source" -> "X-Request-Source"). A name that is
// not a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace lurvik::http
