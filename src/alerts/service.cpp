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

// The webhook address, trimmed; empty when none is set.
core::Result<std::string> webhookURL(const core::Context& ctx, settings::Repository& settings) {
  auto stored = settings.Get(ctx, settings::kAlertWebhookURL);
  if (!stored) {
    if (stored.error().Is(settings::ErrNotFound())) return std::string();
    return core::Fail(stored.error());
  }
  return std::string(core::TrimSpace(*stored));
}

// The job and run of a test alert: plainly a sample, with every member of a real document.
jobs::Record sampleJob() {
  jobs::Record job;
  job.ID = "job_000000000000000000000000";
  job.Name = "Test alert";
  job.Type = "shell";
  job.Schedule = "@daily";
  job.Timezone = "UTC";
  return job;
}

runs::Record sampleRun(core::Instant now) {
  runs::Record run;
  run.ID = "run_000000000000000000000000";
  run.JobID = "job_000000000000000000000000";
  run.ScheduledAt = core::FormatRowTime(now);
  run.StartedAt = run.ScheduledAt;
  run.FinishedAt = run.ScheduledAt;
  run.Status = runs::kStatusFailed;
  run.ExitCode = 1;
  run.ErrorMsg = "exit status 1";
  run.OutputTail = "This is a test alert; nothing failed.\n";
  run.DurationMS = 0;
  return run;
}

std::string describeRun(std::string_view event, const runs::Record& run) {
  if (event == kEventRecovered) return "succeeded again";
  if (event == kEventLate) return "still queued; it was due at " + run.ScheduledAt;
  if (event == kEventOverrun) return "still running; it started at " + run.StartedAt.value_or("");
  if (event == kEventTest) return "a test alert: desktop notifications work";
  std::string what = run.Status == runs::kStatusTimedOut ? "timed out" : "failed";
  if (run.ExitCode) what += " with exit code " + std::to_string(*run.ExitCode);
  if (run.ErrorMsg && !run.ErrorMsg->empty()) what += " (" + *run.ErrorMsg + ")";
  return what;
}

}  // namespace

std::string WebhookDocument(const jobs::Record& job, const runs::Record& run, core::Instant now,
                            std::string_view event) {
  // core::Json keeps object keys sorted, which is the order the document promises.
  Json doc{
      {"event", event},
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

std::pair<std::string, std::string> DesktopText(std::string_view event, const jobs::Record& job,
                                                const runs::Record& run) {
  std::string title = "Job failed";
  if (event == kEventRecovered) title = "Job recovered";
  if (event == kEventLate) title = "Run is late";
  if (event == kEventOverrun) title = "Run is taking long";
  if (event == kEventTest) title = "Test alert";
  return {title, job.Name + ": " + describeRun(event, run)};
}

Service::Service(core::Logger logger, settings::Repository& settings, const core::Clock& clock,
                 std::chrono::nanoseconds clientTimeout)
    : Service(std::move(logger), settings, clock, Options{.clientTimeout = clientTimeout}) {}

Service::Service(core::Logger logger, settings::Repository& settings, const core::Clock& clock,
                 const Options& options)
    : logger_(std::move(logger)),
      settings_(settings),
      clock_(clock),
      client_(options.clientTimeout),
      state_(options.state),
      events_(options.events),
      runs_(options.runs),
      desktop_(options.desktop != nullptr ? *options.desktop : hostDesktop_) {}

core::Status Service::post(const core::Context& ctx, const std::string& url,
                           const std::string& body) {
  auto req = http::NewRequest("POST", url, body);
  if (!req) return core::Fail(req.error());
  req->headers.Set("Content-Type", "application/json");
  // The answer's body is of no interest: the exchange ends with its header.
  auto res = client_.Do(ctx, *req, 0);
  if (!res) return core::Fail(res.error());
  if (res->status < 200 || res->status > 299) {
    return core::Fail(core::Errorf("webhook status code {}", res->status));
  }
  return {};
}

core::Status Service::show(const core::Context& ctx, std::string_view event,
                           const jobs::Record& job, const runs::Record& run) {
  auto [title, text] = DesktopText(event, job, run);
  core::Status shown = desktop_.Show(ctx, title, text);
  // Without a notifier installed there is nothing to show on: not a failed alert.
  if (!shown && shown.error().Is(ErrNoDesktopNotifier())) {
    logger_.Warn("desktop notification skipped", {{"error", shown.error()}});
    return {};
  }
  return shown;
}

core::Status Service::Send(const core::Context& ctx, std::string_view event,
                           const jobs::Record& job, const runs::Record& run) {
  auto url = webhookURL(ctx, settings_);
  if (!url) return core::Fail(url.error());
  core::Status posted;
  if (!url->empty()) {
    posted = post(ctx, *url, WebhookDocument(job, run, clock_.Now(), event));
    if (posted) {
      if (event == kEventTerminalFailure) {
        logger_.Info("terminal failure alert sent", {{"job_id", job.ID}, {"run_id", run.ID}});
      } else {
        logger_.Info("alert sent",
                     {{"event", std::string(event)}, {"job_id", job.ID}, {"run_id", run.ID}});
      }
    }
  }
  // The desktop rule is read after the post, so that a post is never held back by it.
  auto desktop = settings_.GetInt64(ctx, kAlertDesktop, 0);
  if (!desktop) return core::Fail(desktop.error());
  core::Status shown = *desktop == 1 ? show(ctx, event, job, run) : core::Status{};
  if (!posted) return posted;
  return shown;
}

core::Status Service::NotifyTerminalFailure(const core::Context& ctx, const jobs::Record& job,
                                            const runs::Record& run) {
  return Send(ctx, kEventTerminalFailure, job, run);
}

bool Service::AdmitTerminalFailure(const core::Context& ctx, const jobs::Record& job,
                                   const runs::Record& run) {
  if (state_ == nullptr) return true;
  auto streak = state_->RecordFailure(ctx, job.ID);
  if (!streak) {
    logger_.Error("alert streak update failed",
                  {{"job_id", job.ID}, {"run_id", run.ID}, {"error", streak.error()}});
    return true;
  }
  auto rules = LoadRules(ctx, settings_);
  if (!rules) {
    logger_.Error("alert rules read failed", {{"error", rules.error()}});
    return true;
  }
  if (streak->failures < rules->afterFailures) return false;
  // Which failure alerts first is settled by the store, so two failures of one job finishing at
  // once cannot both be the first of their streak.
  auto first = state_->MarkStreakAlerted(ctx, job.ID);
  if (!first) {
    logger_.Error("alert streak update failed",
                  {{"job_id", job.ID}, {"run_id", run.ID}, {"error", first.error()}});
    return true;
  }
  return !rules->oncePerStreak || *first;
}

void Service::NotifyRunSucceeded(const core::Context& ctx, const jobs::Record& job,
                                 const runs::Record& run) {
  if (state_ == nullptr) return;
  auto ended = state_->EndStreak(ctx, job.ID);
  if (!ended) {
    logger_.Error("alert streak update failed",
                  {{"job_id", job.ID}, {"run_id", run.ID}, {"error", ended.error()}});
    return;
  }
  if (!*ended || !(*ended)->alerted) return;
  auto rules = LoadRules(ctx, settings_);
  if (!rules) {
    logger_.Error("alert rules read failed", {{"error", rules.error()}});
    return;
  }
  if (!rules->onRecovery) return;
  runs::Record stored = run;
  if (runs_ != nullptr) {
    if (auto r = runs_->GetByID(ctx, run.ID)) stored = std::move(*r);
  }
  RecordOutcome(ctx, kEventRecovered, stored, Send(ctx, kEventRecovered, job, stored));
}

void Service::RecordOutcome(const core::Context& ctx, std::string_view event,
                            const runs::Record& run, const core::Status& outcome) {
  Json meta{{"job_id", run.JobID}, {"run_id", run.ID}};
  if (!outcome) {
    logger_.Error("alert failed", {{"event", std::string(event)},
                                   {"job_id", run.JobID},
                                   {"run_id", run.ID},
                                   {"error", outcome.error()}});
    meta["error"] = outcome.error().Message();
    events::WriteEvent(events_, logger_, ctx, events::kLevelError, "alerts",
                       std::string(event) + "_alert_failed", meta);
    return;
  }
  events::WriteEvent(events_, logger_, ctx, events::kLevelInfo, "alerts",
                     std::string(event) + "_alert_sent", meta);
}

std::vector<ChannelOutcome> Service::SendTest(const core::Context& ctx) {
  std::vector<ChannelOutcome> out;
  jobs::Record job = sampleJob();
  runs::Record run = sampleRun(clock_.Now());
  auto url = webhookURL(ctx, settings_);
  if (!url) {
    out.push_back(
        {"webhook", false, "not sent: the settings could not be read: " + url.error().Message()});
  } else if (!url->empty()) {
    core::Status posted = post(ctx, *url, WebhookDocument(job, run, clock_.Now(), kEventTest));
    ChannelOutcome o{"webhook", posted.has_value(), ""};
    if (posted) {
      o.outcome = "delivered: " + *url + " accepted the test document";
    } else {
      const std::string& why = posted.error().Message();
      if (why.starts_with("webhook status code ")) {
        o.outcome = "not delivered: " + *url + " answered with status " + why.substr(20) +
                    ", and only a 2xx status counts as received";
      } else if (why.starts_with("parse url")) {
        o.outcome = "not delivered: the webhook address is not a usable URL (" + why + ")";
      } else if (why.find("Couldn't connect") != std::string::npos ||
                 why.find("refused") != std::string::npos) {
        o.outcome = "not delivered: the connection to " + *url +
                    " was refused; nothing is listening there, or the host cannot be reached (" +
                    why + ")";
      } else {
        o.outcome = "not delivered: could not reach " + *url + " (" + why + ")";
      }
    }
    out.push_back(std::move(o));
  }
  auto desktop = settings_.GetInt64(ctx, kAlertDesktop, 0);
  if (desktop && *desktop == 1) {
    auto [title, text] = DesktopText(kEventTest, job, run);
    core::Status shown = desktop_.Show(ctx, title, text);
    std::string program = DesktopCommand(desktop_.System(), "", "").front();
    ChannelOutcome o{"desktop", shown.has_value(), ""};
    if (shown) {
      o.outcome = "shown: the notification was handed to " + program;
    } else if (shown.error().Is(ErrNoDesktopNotifier())) {
      o.outcome = "not shown: " + program + " was not found on the daemon's PATH";
    } else {
      o.outcome = "not shown: " + shown.error().Message();
    }
    out.push_back(std::move(o));
  }
  if (!out.empty()) {
    Json channels = Json::array();
    bool all = true;
    for (const auto& o : out) {
      all = all && o.delivered;
      channels.push_back(
          Json{{"channel", o.channel}, {"delivered", o.delivered}, {"outcome", o.outcome}});
    }
    events::WriteEvent(events_, logger_, ctx, all ? events::kLevelInfo : events::kLevelError,
                       "alerts", all ? "test_alert_sent" : "test_alert_failed",
                       Json{{"channels", channels}});
  }
  return out;
}

}  // namespace lurvik::alerts
