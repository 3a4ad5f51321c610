// runOutcome: what an executor (shell or HTTP) hands back to run processing, which stores it as
// the run's terminal state. A plain value; not an error even when the run failed.
#pragma once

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
};

}  // namespace lurvik::runner
