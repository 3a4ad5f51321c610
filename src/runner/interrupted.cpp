#include "runner/interrupted.h"

#include <sys/stat.h>

#include "core/fs.h"
#include "core/json.h"
#include "runner/output_capture.h"

namespace lurvik::runner {

core::Result<int64_t> FinishInterruptedRuns(const core::Context& ctx, runs::Repository& runs,
                                            events::EventLogger* events, std::string_view outputDir,
                                            std::optional<core::Instant> lastAlive,
                                            const core::Logger& logger) {
  // The path in the form the shell executor stores; a file that exists is named even when it
  // cannot be read, so that purges and the cap still account for it.
  auto outputOf = [&](std::string_view runID) {
    runs::Repository::InterruptedOutput output;
    if (outputDir.empty()) return output;
    std::string path = RunFilePath(outputDir, runID, kOutputFileSuffix);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return output;
    if (auto tail = core::ReadFileTail(path, kOutputTailBytes)) output.tail = std::move(*tail);
    output.path = std::move(path);
    return output;
  };
  auto finished = runs.FinishInterrupted(ctx, lastAlive, outputOf);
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
                                  {"output_path", run.OutputPath.value_or("")},
                                  {"scheduled_at", run.ScheduledAt}});
  }
  auto count = static_cast<int64_t>(finished->size());
  if (count > 0) logger.Warn("interrupted runs marked failed", {{"count", count}});
  return count;
}

}  // namespace lurvik::runner
