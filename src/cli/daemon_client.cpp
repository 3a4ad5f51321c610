#include "cli/daemon_client.h"

#include <array>
#include <utility>

#include "core/context.h"
#include "http/client.h"
#include "http/wire.h"

namespace lurvik::cli {

namespace {

// Every code the API answers with, in the words shown to a person.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kCodeWords{{
    {"invalid_json_body", "the request body is not valid JSON"},
    {"name_required", "a name is required"},
    {"type_must_be_shell_or_http", "the type must be shell or http"},
    {"schedule_required", "a schedule is required"},
    {"invalid_schedule", "the schedule is not valid"},
    {"timezone_required", "a time zone is required"},
    {"invalid_timezone", "the time zone is not known"},
    {"payload_must_be_valid_json", "the payload must be valid JSON"},
    {"timeout_sec_must_be_positive", "the time-out must be at least one second"},
    {"retry_max_must_be_non_negative", "the number of retries must not be negative"},
    {"retry_backoff_sec_must_be_non_negative", "the retry back-off must not be negative"},
    {"overlap_policy_must_be_skip_or_allow", "the overlap policy must be skip or allow"},
    {"keep_recent_must_be_non_negative", "the number of runs to keep must not be negative"},
    {"older_than_days_must_be_positive", "the age in days must be at least one"},
    {"retention_days_must_be_positive", "the retention must be at least one day"},
    {"max_log_bytes_must_be_positive", "the output cap must be at least one byte"},
    {"global_concurrency_must_be_1_or_2", "the concurrency must be 1 or 2"},
    {"count_must_be_positive", "the count must be at least one"},
    {"job_not_found", "no such job"},
    {"run_not_found", "no such run"},
    {"internal_error", "the daemon failed to carry it out (its log says why)"},
    {"scheduler_reload_failed",
     "the change is stored, but the scheduler could not reload (the daemon's log says why)"},
    {"runner_unavailable", "the daemon's runner is not available"},
    {"forbidden_host", "the daemon refused this address as Host"},
    {"forbidden_origin", "the daemon refused the request's origin"},
    {"invalid_offset", "the output offset is not valid"},
}};

std::string_view hostOf(std::string_view addr, std::string_view* port) {
  *port = "";
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close != std::string_view::npos) {
      if (close + 1 < addr.size() && addr[close + 1] == ':') *port = addr.substr(close + 2);
      return addr.substr(0, close + 1);
    }
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addr;
  *port = addr.substr(colon + 1);
  return addr.substr(0, colon);
}

}  // namespace

Endpoint EndpointFor(std::string_view addr) {
  std::string_view port;
  std::string host(hostOf(addr, &port));
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  std::string hostPort = host + ":" + std::string(port.empty() ? "9480" : port);
  return Endpoint{"http://" + hostPort, hostPort};
}

const core::Error& ErrNoDaemon() {
  static const core::Error err("no daemon");
  return err;
}

std::string ErrorCodeInWords(std::string_view code) {
  for (const auto& [c, words] : kCodeWords) {
    if (c == code) return std::string(words) + " (" + std::string(code) + ")";
  }
  return std::string(code);
}

core::Error AnswerError(int status, std::string_view body) {
  auto doc = core::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object() && doc.size() == 1 && doc.contains("error") && doc["error"].is_string()) {
    return core::Error(ErrorCodeInWords(doc["error"].get<std::string>()));
  }
  std::string text = http::StatusText(status);
  return core::Errorf("the daemon answered {}", text.starts_with("status code")
                                                    ? std::to_string(status)
                                                    : std::to_string(status) + " " + text);
}

DaemonClient::DaemonClient(std::string addr, std::chrono::seconds timeout)
    : addr_(std::move(addr)), endpoint_(EndpointFor(addr_)), timeout_(timeout) {}

core::Result<Answer> DaemonClient::Call(std::string_view method, std::string_view path,
                                        std::string body) const {
  bool hasBody = !body.empty();
  auto req = http::NewRequest(method, endpoint_.baseURL + std::string(path), std::move(body));
  if (!req) return core::Fail(req.error());
  req->headers.Set("Host", endpoint_.host);
  req->headers.Set("Accept", "application/json");
  if (hasBody) req->headers.Set("Content-Type", "application/json");
  // Answers of the API are small apart from run output, which a follower reads in pieces.
  constexpr size_t kMaxAnswerBytes = size_t{1} << 30;
  auto res = http::Client(timeout_).Do(core::Context::Background(), *req, kMaxAnswerBytes);
  if (!res) {
    const core::Error& err = res.error();
    if (err.Is(http::ErrCouldNotConnect())) {
      std::string reason = err.Cause() != nullptr ? err.Cause()->Message() : "could not connect";
      return core::Fail(core::Error(
          fmt::format("no daemon at {}: {}, start it with scripts/run.sh or daemon", addr_, reason),
          ErrNoDaemon()));
    }
    return core::Fail(core::Wrap(fmt::format("{} {}", method, path), err));
  }
  if (res->readError) {
    return core::Fail(core::Wrap(fmt::format("{} {}", method, path), *res->readError));
  }
  return Answer{res->status, std::move(res->headers), std::move(res->body)};
}

core::Result<core::Json> DaemonClient::CallJSON(std::string_view method, std::string_view path,
                                                std::string body) const {
  auto answer = Call(method, path, std::move(body));
  if (!answer) return core::Fail(answer.error());
  if (answer->status >= 400) return core::Fail(AnswerError(answer->status, answer->body));
  if (answer->body.empty()) return core::Json(nullptr);
  auto doc = core::Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return core::Fail(core::Errorf("{} {}: the daemon's answer is not JSON", method, path));
  }
  return doc;
}

}  // namespace lurvik::cli
