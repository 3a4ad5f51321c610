// The job record as stored in the jobs table, the scheduler's reduced view of it, and the input
// that creation and update take. Plain values: copy them freely between threads.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace lurvik::jobs {

inline constexpr std::string_view kTypeShell = "shell";
inline constexpr std::string_view kTypeHTTP = "http";
inline constexpr std::string_view kOverlapSkip = "skip";
inline constexpr std::string_view kOverlapAllow = "allow";

struct Record {
  std::string ID;
  std::string Name;
  std::string Type;      // "shell" or "http"
  std::string Schedule;  // cron expression
  std::string Timezone;  // IANA zone the schedule is evaluated in
  bool Enabled = false;
  // The executor payload exactly as the client sent it (any JSON text, white space included).
  std::string PayloadJSON;
  int64_t TimeoutSec = 0;
  int64_t RetryMax = 0;
  int64_t RetryBackoffSec = 0;
  std::string OverlapPolicy;  // "skip" or "allow"
  std::string CreatedAt;      // row time
  std::string UpdatedAt;      // row time

  // The API form: every member, in the order above. "payload_json" is a JSON string holding the
  // payload text, so the payload bytes reach the client unchanged.
  void WriteJSON(core::JsonWriter& w) const;
  // The same form as a tree.
  core::OrderedJson ToJson() const;
};

// What the scheduler registers: the enabled jobs' identity and schedule.
struct ScheduleJob {
  std::string ID;
  std::string Name;
  std::string Schedule;
  std::string Timezone;
};

// The validated fields of a create or update. The caller fills every field: the repository
// applies no defaults.
struct CreateInput {
  std::string Name;
  std::string Type;
  std::string Schedule;
  std::string Timezone;
  bool Enabled = true;
  std::string PayloadJSON;
  int64_t TimeoutSec = 0;
  int64_t RetryMax = 0;
  int64_t RetryBackoff = 0;  // seconds
  std::string OverlapPolicy;
};

}  // namespace lurvik::jobs
