// The run record (one row of job_runs, which is both run history and run queue) and the seven run
// statuses. A run moves queued -> running -> one terminal status. Plain values: copy them freely
// between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace lurvik::runs {

inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusTimedOut = "timed_out";
inline constexpr std::string_view kStatusSkippedOverlap = "skipped_overlap";

// True for the five statuses a run ends in.
bool IsTerminal(std::string_view status);

// Nullable columns are optionals: nullopt is NULL in the row.
struct Record {
  std::string ID;
  std::string JobID;
  std::string ScheduledAt;                // row time the run is due
  std::optional<std::string> StartedAt;   // row time of the claim; none while queued
  std::optional<std::string> FinishedAt;  // row time of the terminal status
  std::string Status;
  int64_t Attempt = 0;              // 0 for the first attempt, then 1, 2, ... for retries
  std::optional<int64_t> ExitCode;  // process exit code or HTTP status
  std::optional<std::string> ErrorMsg;
  std::optional<std::string> OutputPath;
  std::optional<std::string> OutputTail;
  std::optional<int64_t> DurationMS;
  std::string CreatedAt;  // row time of insertion
  std::string UpdatedAt;  // row time of the last change

  // The API form, members in the order above. "started_at", "finished_at", "error_msg",
  // "output_path" and "output_tail" are left out when absent or empty; "exit_code" and
  // "duration_ms" when absent (a stored 0 is written).
  void WriteJSON(core::JsonWriter& w) const;
  // The same form as a tree.
  core::OrderedJson ToJson() const;
};

}  // namespace lurvik::runs
