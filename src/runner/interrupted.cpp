#include "runner/interrupted.h"

#include "core/json.h"

namespace lurvik::runner {

core::Result<int64_t> FinishInterruptedRuns(const core::Context& ctx, runs::Repository& runs,
                                            events::EventLogger* events,
                                            const core::Logger& logger) {
  auto finished = runs.FinishInterrupted(ctx);
  if (!finished) return core::Fail(finished.error());
  for (const runs::Record& run : *finished) {
    // The same details as the event of a run that finished under a worker.
    events::WriteEvent(events, logger, ctx, events::kLevelError, "job_run", "run_finished",
                       core::Json{{"run_id", run.ID},
                                  {"job_id", run.JobID},
                                  {"status", run.Status},
                                  {"attempt", run.Attempt},
                                  {"duration_ms", run.DurationMS.value_or(0)},
                                  {"exit_code", nullptr},
                                  {"error_msg", run.ErrorMsg.value_or("")},
                                  {"output_path", ""},
                                  {"scheduled_at", run.ScheduledAt}});
  }
  auto count = static_cast<int64_t>(finished->size());
  if (count > 0) logger.Warn("interrupted runs marked failed", {{"count", count}});
  return count;
}

}  // namespace lurvik::runner
