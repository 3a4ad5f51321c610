// Runs a daemon left "running" when it ended without finishing them (a crash, a kill, a stop
// that ran out of time). Their commands may have completed or may still be running unsupervised;
// the outcome is unknown, so at the next start they end as failed with error "run_interrupted",
// without a retry or an alert. Called once at start, before the runner starts, while the
// database's instance lock guarantees that no worker anywhere owns a running run.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "events/repository.h"
#include "runs/repository.h"

namespace lurvik::runner {

// Finishes every running run, writes its "run_finished" event (a failed event write is logged
// and skipped) and logs one WARN line with the count when there were any. Returns the count, or
// the store's error when the runs could not be finished (then none was).
core::Result<int64_t> FinishInterruptedRuns(const core::Context& ctx, runs::Repository& runs,
                                            events::EventLogger* events,
                                            const core::Logger& logger);

}  // namespace lurvik::runner
