// The executor of "http" jobs: sends the request of the job's payload under the job's time-out
// and the run's cancellation, and judges the run by the response's status code. Stateless and
// thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/context.h"
#include "jobs/record.h"
#include "runner/outcome.h"

namespace lurvik::runner {

// Bytes of a response body read at most; the rest is never read.
inline constexpr size_t kMaxResponseBodyBytes = 65536;

// Sends the request of job's payload for run runId under job.TimeoutSec and ctx. Ends "success"
// for a 2xx answer and "failed" with "http_status_<code>" otherwise, the code as exit code and the
// status line and body start as output (kept in a file in outputDir for a failure); "timed_out" or
// "cancelled" when the context ends before an answer, "failed" with the client's error text when
// sending fails, and "failed" with a fixed code for a payload or request it cannot build.
runOutcome executeHTTP(const core::Context& ctx, std::string_view outputDir, std::string_view runId,
                       const jobs::Record& job);

}  // namespace lurvik::runner
