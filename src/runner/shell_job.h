// The executor of "shell" jobs: runs the payload's "command" through /bin/sh under the job's
// time-out and the run's cancellation, captures its output into the run's tail and output file,
// and judges the run by how the shell ended. Stateless and thread-safe; each call owns its run.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "jobs/record.h"
#include "runner/outcome.h"

namespace lurvik::runner {

// Runs the command of job's payload for run runId, with its output file in outputDir. Ends
// "timed_out" when job.TimeoutSec passes and "cancelled" when ctx ends first; the output file is
// kept unless the run succeeds.
runOutcome executeShell(const core::Context& ctx, std::string_view outputDir,
                        std::string_view runId, const jobs::Record& job);

// executeShell on the two job fields it reads.
runOutcome executeShellPayload(const core::Context& ctx, std::string_view outputDir,
                               std::string_view runId, std::string_view payloadJson,
                               int64_t timeoutSec);

}  // namespace lurvik::runner
