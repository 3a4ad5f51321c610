// Runs a daemon left "running" when it ended without finishing them (a crash, a kill, a stop
// that ran out of time). Their commands have been ended (see orphans.h) or escaped; the outcome
// is unknown, so at the next start they end as failed with error "run_interrupted", without a
// retry or an alert. Their output files are kept and named like any failed run's, so purges and
// the output cap find them. Called once at start, before the runner starts, while the
// database's instance lock guarantees that no worker anywhere owns a running run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/rowtime.h"
#include "events/repository.h"
#include "runs/repository.h"

namespace lurvik::runner {

// Finishes every running run, naming its output file in outputDir when there is one, with the
// file's last kOutputTailBytes as the tail; the finish time is lastAlive (the last heartbeat of
// the process that ran it) when that is after the run's start, else the start. Writes each run's
// "run_finished" event (a failed event write is logged and skipped) and logs one WARN line with
// the count when there were any. Returns the count, or the store's error when the runs could not
// be finished (then none was).
core::Result<int64_t> FinishInterruptedRuns(const core::Context& ctx, runs::Repository& runs,
                                            events::EventLogger* events, std::string_view outputDir,
                                            std::optional<core::Instant> lastAlive,
                                            const core::Logger& logger);

}  // namespace lurvik::runner
