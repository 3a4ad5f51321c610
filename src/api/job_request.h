// The body of job create and replace, and its validation into the repository's CreateInput. The
// rules run in a fixed order and the first that fails decides the answer's code. Pure functions;
// thread-safe.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/decode.h"
#include "jobs/record.h"

namespace lurvik::api {

// Absent and null members stay empty; "payload" is the one member for which null is a value.
struct upsertJobRequest {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> schedule;
  std::optional<std::string> timezone;
  std::optional<bool> enabled;
  std::optional<RawJSON> payload;
  std::optional<int64_t> timeoutSec;
  std::optional<int64_t> retryMax;
  std::optional<int64_t> retryBackoffSec;
  std::optional<std::string> overlapPolicy;

  std::array<BodyMember, 10> members() {
    return {{{"name", &name},
             {"type", &type},
             {"schedule", &schedule},
             {"timezone", &timezone},
             {"enabled", &enabled},
             {"payload", &payload},
             {"timeout_sec", &timeoutSec},
             {"retry_max", &retryMax},
             {"retry_backoff_sec", &retryBackoffSec},
             {"overlap_policy", &overlapPolicy}}};
  }
};

// The validated job, or the error code of the first rule that fails: trimmed name, type, schedule
// and time zone checked in that order, then the payload, then the numbers and the overlap policy
// after their defaults (enabled true, timeout 300, retries 0, back-off 10, overlap "skip").
std::expected<jobs::CreateInput, std::string_view> validateUpsertJob(const upsertJobRequest& req);

// Whether the schedule text (already trimmed) is one the scheduler can register. A schedule that
// brings its own zone prefix is refused: the scheduler puts the job's zone in front of every
// schedule, and a second prefix would make every later reload fail.
bool validSchedule(std::string_view schedule);

// Whether name is "UTC", "Local" or a zone of the system's time-zone database.
bool validTimezone(std::string_view name);

}  // namespace lurvik::api
