// runOutcome: what an executor (shell or HTTP) hands back to run processing, which stores it as
// the run's terminal state. A plain value; not an error even when the run failed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lurvik::runner {

struct runOutcome {
  std::string status;               // "success", "failed", "timed_out" or "cancelled"
  std::optional<int64_t> exitCode;  // none when the run produced no exit information
  std::string errorMsg;             // empty for none
  std::string outputPath;           // empty for none
  std::string outputTail;           // empty for none
  // Every byte the run's output held, for a shell run that captured its output; none otherwise.
  // Followers of a live output use it to place the tail once a successful run's file is gone.
  std::optional<int64_t> outputBytes;
};

// A "failed" outcome with only an error message, as the executors give for a job they cannot run.
inline runOutcome failedOutcome(std::string errorMsg) {
  runOutcome out;
  out.status = "failed";
  out.errorMsg = std::move(errorMsg);
  return out;
}

// A job's time-out as a duration. The steady clock cannot hold a deadline much further away than
// a century; no real time-out comes near that, so longer ones are cut to it.
inline std::chrono::seconds jobTimeout(int64_t timeoutSec) {
  constexpr int64_t kMaxTimeoutSec = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(timeoutSec, kMaxTimeoutSec));
}

}  // namespace lurvik::runner
