#include "api/frame.h"

#include "events/repository.h"

namespace lurvik::api {

std::string_view RouteRequest::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

http::Response jsonResponse(int status, std::string body) {
  body.push_back('\n');
  return jsonText(status, std::move(body));
}

http::Response jsonText(int status, std::string text) {
  http::Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = std::move(text);
  return res;
}

http::Response writeJSON(int status, const core::Json& value) {
  return writeJSONWith(status, [&](core::JsonWriter& w) { w.Value(value); });
}

http::Response writeJSON(int status, const core::OrderedJson& value) {
  return writeJSONWith(status, [&](core::JsonWriter& w) { w.Value(value); });
}

http::Response writeError(int status, std::string_view code) {
  return writeJSONWith(
      status, [&](core::JsonWriter& w) { w.BeginObject().Member("error", code).EndObject(); });
}

void emitEvent(const core::Context& ctx, std::string_view level, std::string_view category,
               std::string_view message, const core::Json& meta, const Dependencies& deps) {
  events::WriteEvent(deps.Events, deps.Logger, ctx, level, category, message, meta);
}

http::Response internalError(const Dependencies& deps, std::string_view message,
                             std::initializer_list<core::Field> fields) {
  deps.Logger.Error(message, fields);
  return writeError(500, "internal_error");
}

}  // namespace lurvik::api
