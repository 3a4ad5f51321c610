#include "runner/http_job.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/text.h"
#include "http/client.h"
#include "runner/output_capture.h"

namespace lurvik::runner {

namespace {

struct httpPayload {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// Reads a text member into *out: absent and null leave it empty; any other kind is an error.
bool textMember(const nlohmann::json& doc, const char* key, std::string* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// The payload, or nullopt when it is not a JSON object (null counts as an empty one) or a member
// has the wrong kind. Members other than the four are ignored.
std::optional<httpPayload> decodePayload(std::string_view payloadJson) {
  auto doc = nlohmann::json::parse(payloadJson, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  httpPayload p;
  if (doc.is_null()) return p;
  if (!doc.is_object()) return std::nullopt;
  if (!textMember(doc, "method", &p.Method) || !textMember(doc, "url", &p.URL) ||
      !textMember(doc, "body", &p.Body)) {
    return std::nullopt;
  }
  if (auto it = doc.find("headers"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string() && !value.is_null()) return std::nullopt;
      p.Headers.emplace_back(name, value.is_string() ? value.get<std::string>() : "");
    }
  }
  return p;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

runOutcome executeHTTP(const core::Context& ctx, std::string_view outputDir, std::string_view runId,
                       const jobs::Record& job) {
  auto payload = decodePayload(job.PayloadJSON);
  if (!payload) return failedOutcome("invalid_http_payload");
  std::string method = upperASCII(core::TrimSpace(payload->Method));
  std::string url(core::TrimSpace(payload->URL));
  if (url.empty()) return failedOutcome("url_required");

  // The job's time-out bounds the whole exchange, the body included.
  auto [runCtx, releaseRun] = core::WithTimeout(ctx, jobTimeout(job.TimeoutSec));
  auto req = http::NewRequest(method, url, std::move(payload->Body));
  if (!req) return failedOutcome("invalid_http_request");
  for (auto& [name, value] : payload->Headers) {
    req->headers.Set(http::CanonicalHeaderKey(name), std::move(value));
  }

  auto res = http::Client().Do(runCtx, *req, kMaxResponseBodyBytes);
  if (!res) {
    // The context decides, not the client's text: a deadline that passed while connecting is a
    // time-out whatever curl was doing at that moment.
    std::optional<core::Error> ended = runCtx.Err();
    runOutcome out;
    if (ended && ended->Is(core::ErrDeadlineExceeded())) {
      out.status = "timed_out";
      out.errorMsg = "http_request_timed_out";
    } else if (ended) {
      out.status = "cancelled";
      out.errorMsg = "http_request_cancelled";
    } else {
      out = failedOutcome(res.error().Message());
    }
    return out;
  }
  if (res->readError) return failedOutcome("http_read_failed");

  std::string text = res->statusText + "\n" + res->body;
  text = std::string(core::TrimSpace(text));
  tailBuffer tail(kOutputTailBytes);
  tail.Write(text);

  runOutcome out;
  out.exitCode = res->status;
  out.outputTail = tail.String();
  if (res->status >= 200 && res->status <= 299) {
    out.status = "success";
    return out;
  }
  out.status = "failed";
  out.errorMsg = "http_status_" + std::to_string(res->status);
  // The run fails for its status either way; a file that cannot be written is only missing.
  out.outputPath = writeFailureOutputFile(outputDir, runId, text).value_or("");
  return out;
}

}  // namespace lurvik::runner
