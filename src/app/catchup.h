// The start-up catch-up and the scheduler heartbeat. The heartbeat is a settings key saying up to
// when the scheduler is known to have been alive; it is written every 30 seconds while the daemon
// runs, once more at the end of a clean stop, and at the end of every catch-up. At start, before
// the scheduler fires, the catch-up queues one run for each activation of each enabled job that
// fell between the heartbeat and now and has no run yet, records what it did in the event log and
// in the "catchup_" settings keys, and then moves the heartbeat to now.
//
// The functions are stateless apart from the stores they are given; the catch-up must be the only
// writer of runs while it runs (the application calls it before the scheduler, the runner and the
// HTTP server start). HeartbeatLoop is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/background.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/rowtime.h"
#include "events/repository.h"
#include "jobs/repository.h"
#include "runs/repository.h"
#include "settings/repository.h"

namespace lurvik::app {

inline constexpr std::chrono::seconds kSchedulerHeartbeatInterval{30};
inline constexpr int kStartupCatchupMaxRunsPerJob = 1000;
inline constexpr std::chrono::seconds kHeartbeatWriteBudget{3};

// One catch-up's figures, as persistCatchupStats writes them.
struct startupCatchupStats {
  core::Instant LastRunAt{};
  // Absent (or the zero instant): written as the empty text.
  std::optional<core::Instant> WindowStartAt;
  core::Instant WindowEndAt{};
  int64_t JobsScanned = 0;
  int64_t RunsEnqueued = 0;
  int64_t SkippedExisting = 0;
  int64_t TruncatedJobs = 0;
};

// What the catch-up works with. The references must outlive the call; eventLog may be null
// (then no event is written).
struct CatchupDeps {
  // The process logger, without a component.
  core::Logger logger;
  jobs::JobRepository& jobRepo;
  runs::Repository& runRepo;
  settings::Repository& settingsRepo;
  events::EventLogger* eventLog = nullptr;
};

// The activations of a job that a window missed.
struct MissedRuns {
  std::vector<core::Instant> times;  // ascending, in UTC
  bool truncated = false;            // more than maxRuns fell in the window
};

// The job's activations in (windowStart, windowEnd], computed by the scheduler's own
// next-activation search with the schedule read in the job's zone; at most maxRuns of them, the
// earliest, with truncated set when more fell in the window. Fails with "maxRuns must be
// positive", "load timezone %q: ..." or "parse schedule %q: ...".
core::Result<MissedRuns> missedRunTimes(const jobs::ScheduleJob& job, core::Instant windowStart,
                                        core::Instant windowEnd, int maxRuns);

// The stored heartbeat in UTC, or nullopt when there is none or it does not parse (the latter is
// logged as a warning). Only a failed read is an error.
core::Result<std::optional<core::Instant>> loadSchedulerHeartbeat(const core::Context& ctx,
                                                                  const CatchupDeps& deps);

// Writes "scheduler_heartbeat_at" as a row time.
core::Status persistSchedulerHeartbeat(const core::Context& ctx, settings::Repository& settings,
                                       core::Instant at);

// Writes the seven "catchup_" keys one at a time; the first failing write ends it with its error
// and the keys written before it keep their new values.
core::Status persistCatchupStats(const core::Context& ctx, settings::Repository& settings,
                                 const startupCatchupStats& stats);

// Replays the window from the stored heartbeat to now (see the file comment). Every database call
// runs under ctx. On failure the heartbeat is left where it was and the runs of the jobs finished
// before the failing one stay queued; the failing job's own new runs are rolled back, so the next
// start recomputes the same window and counts what is already queued as skipped.
core::Status runStartupCatchup(const core::Context& ctx, core::Instant now,
                               const CatchupDeps& deps);

// Writes an event when an event log is wired. A failure is logged at debug level as "event log
// failed" and otherwise ignored.
void logEvent(const core::Context& ctx, const CatchupDeps& deps, std::string_view level,
              std::string_view category, std::string_view message, const core::Json& meta);

// The periodic heartbeat writer: once started, writes the heartbeat with the clock's instant every
// kSchedulerHeartbeatInterval at a fixed rate (the first write one interval after the start),
// each under its own kHeartbeatWriteBudget; a failed write is logged as a warning and the next
// tick tries again.
class HeartbeatLoop {
 public:
  // settings and clock must outlive the loop.
  HeartbeatLoop(core::Logger logger, settings::Repository& settings, const core::Clock& clock,
                std::chrono::nanoseconds interval = kSchedulerHeartbeatInterval);

  // Starts the task; does nothing when it already runs.
  void Start();
  // Ends the task and waits until it has returned (a write in progress finishes first) or ctx
  // ends. Returns at once when it does not run.
  void Stop(const core::Context& ctx);
  bool Running() const { return task_.Running(); }

 private:
  const core::Logger logger_;
  settings::Repository& settings_;
  const core::Clock& clock_;
  const std::chrono::nanoseconds interval_;
  core::BackgroundTask task_;
};

}  // namespace lurvik::app
