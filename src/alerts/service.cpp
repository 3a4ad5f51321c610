#include "alerts/service.h"

#include "core/json.h"
#include "core/text.h"

namespace lurvik::alerts {

namespace {

using core::Json;

template <typename T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string WebhookDocument(const jobs::Record& job, const runs::Record& run, core::Instant now) {
  // core::Json keeps object keys sorted, which is the order the document promises.
  Json doc{
      {"event", "job_terminal_failure"},
      {"job",
       {{"id", job.ID},
        {"name", job.Name},
        {"schedule", job.Schedule},
        {"timezone", job.Timezone},
        {"type", job.Type}}},
      {"run",
       {{"attempt", run.Attempt},
        {"duration_ms", orNull(run.DurationMS)},
        {"error_msg", run.ErrorMsg.value_or("")},
        {"exit_code", orNull(run.ExitCode)},
        {"finished_at", run.FinishedAt.value_or("")},
        {"id", run.ID},
        {"job_id", run.JobID},
        {"output_tail", run.OutputTail.value_or("")},
        {"scheduled_at", run.ScheduledAt},
        {"started_at", run.StartedAt.value_or("")},
        {"status", run.Status}}},
      {"timestamp", core::FormatSeconds(now)},
  };
  return core::Encode(doc);
}

Service::Service(core::Logger logger, settings::Repository& settings, const core::Clock& clock,
                 std::chrono::nanoseconds clientTimeout)
    : logger_(std::move(logger)), settings_(settings), clock_(clock), client_(clientTimeout) {}

core::Status Service::NotifyTerminalFailure(const core::Context& ctx, const jobs::Record& job,
                                            const runs::Record& run) {
  auto stored = settings_.Get(ctx, settings::kAlertWebhookURL);
  if (!stored) {
    if (stored.error().Is(settings::ErrNotFound())) return {};
    return core::Fail(stored.error());
  }
  std::string url(core::TrimSpace(*stored));
  if (url.empty()) return {};

  auto req = http::NewRequest("POST", url, WebhookDocument(job, run, clock_.Now()));
  if (!req) return core::Fail(req.error());
  req->headers.Set("Content-Type", "application/json");
  // The answer's body is of no interest: the exchange ends with its header.
  auto res = client_.Do(ctx, *req, 0);
  if (!res) return core::Fail(res.error());
  if (res->status < 200 || res->status > 299) {
    return core::Fail(core::Errorf("webhook status code {}", res->status));
  }
  logger_.Info("terminal failure alert sent", {{"job_id", job.ID}, {"run_id", run.ID}});
  return {};
}

}  // namespace lurvik::alerts
