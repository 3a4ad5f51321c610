// The executor of "http" jobs: sends the request of the job's payload under the job's time-out
// and the run's cancellation, and judges the run by the response's status code. Stateless and
// thread-safe.
#pragma once

#include <string_view>

#include "core/context.h"
#include "jobs/record.h"
#include "runner/outcome.h"

namespace lurvik::runner {

// Sends the request of job's payload for run runId; a non-2xx response's output goes to a file
// in outputDir.
runOutcome executeHTTP(const core::Context& ctx, std::string_view outputDir, std::string_view runId,
                       const jobs::Record& job);

}  // namespace lurvik::runner
