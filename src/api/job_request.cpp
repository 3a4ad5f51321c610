#include "api/job_request.h"

#include "core/text.h"
#include "core/tz.h"
#include "scheduler/schedule.h"

namespace lurvik::api {

namespace {

constexpr int64_t kDefaultTimeoutSec = 300;
constexpr int64_t kDefaultRetryBackoffSec = 10;

std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(core::TrimSpace(*s)) : std::string();
}

}  // namespace

bool validSchedule(std::string_view schedule) {
  if (schedule.starts_with("CRON_TZ=") || schedule.starts_with("TZ=")) return false;
  return scheduler::ParseSchedule(schedule).has_value();
}

bool validTimezone(std::string_view name) {
  if (name.empty()) return false;
  if (name.find("..") != std::string_view::npos || name.front() == '/' || name.front() == '\\') {
    return false;
  }
  return core::LoadLocation(name).has_value();
}

std::expected<jobs::CreateInput, std::string_view> validateUpsertJob(const upsertJobRequest& req) {
  jobs::CreateInput in;
  in.Name = trimmed(req.name);
  if (in.Name.empty()) return std::unexpected("name_required");

  in.Type = trimmed(req.type);
  if (in.Type != jobs::kTypeShell && in.Type != jobs::kTypeHTTP) {
    return std::unexpected("type_must_be_shell_or_http");
  }

  in.Schedule = trimmed(req.schedule);
  if (in.Schedule.empty()) return std::unexpected("schedule_required");
  if (!validSchedule(in.Schedule)) return std::unexpected("invalid_schedule");

  in.Timezone = trimmed(req.timezone);
  if (in.Timezone.empty()) return std::unexpected("timezone_required");
  if (!validTimezone(in.Timezone)) return std::unexpected("invalid_timezone");

  // The decoder has already checked the payload's syntax: only its absence is left to refuse.
  if (!req.payload) return std::unexpected("payload_must_be_valid_json");
  in.PayloadJSON = req.payload->text;

  in.Enabled = req.enabled.value_or(true);

  in.TimeoutSec = req.timeoutSec.value_or(kDefaultTimeoutSec);
  if (in.TimeoutSec <= 0) return std::unexpected("timeout_sec_must_be_positive");

  in.RetryMax = req.retryMax.value_or(0);
  if (in.RetryMax < 0) return std::unexpected("retry_max_must_be_non_negative");

  in.RetryBackoff = req.retryBackoffSec.value_or(kDefaultRetryBackoffSec);
  if (in.RetryBackoff < 0) return std::unexpected("retry_backoff_sec_must_be_non_negative");

  in.OverlapPolicy = trimmed(req.overlapPolicy);
  if (in.OverlapPolicy.empty()) in.OverlapPolicy = jobs::kOverlapSkip;
  if (in.OverlapPolicy != jobs::kOverlapSkip && in.OverlapPolicy != jobs::kOverlapAllow) {
    return std::unexpected("overlap_policy_must_be_skip_or_allow");
  }
  return in;
}

}  // namespace lurvik::api
