// The start-up catch-up: before the scheduler fires, it queues one run for each activation of each
// enabled job that fell between the stored heartbeat and now and has no run yet, records what it
// did in the event log and in the "catchup_" settings keys, and then moves the heartbeat to now.
//
// An activation counts as queued when a run of the job is stored at exactly its instant (what an
// earlier catch-up queued), or when the live scheduler queued its first attempt just after it
// (kLiveRunTolerance), so a crash between a tick and the next heartbeat never runs the tick
// twice.
//
// The functions are stateless apart from the stores they are given; the catch-up must be the only
// writer of runs while it runs (the application calls it before the scheduler, the runner and the
// HTTP server start).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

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

inline constexpr int kStartupCatchupMaxRunsPerJob = 1000;
// How long after an activation a first attempt queued by the live scheduler still counts as that
// activation's run. The scheduler stamps a run with the instant it handled the tick: a few
// milliseconds after it, up to the engine's one-second clock re-read, more on a machine too busy
// to run the thread at once. Ten seconds leaves room for that while staying far from the next
// activation of any ordinary schedule; the next activation bounds it in any case.
inline constexpr std::chrono::seconds kLiveRunTolerance{10};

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
  // The job's first activation after the last one listed; none when nothing is listed or the
  // schedule has no further activation.
  std::optional<core::Instant> after;
};

// The job's activations in (windowStart, windowEnd], computed by the scheduler's own
// next-activation search with the schedule read in the job's zone; at most maxRuns of them, the
// earliest, with truncated set when more fell in the window. Fails with "maxRuns must be
// positive", "load timezone %q: ..." or "parse schedule %q: ...".
core::Result<MissedRuns> missedRunTimes(const jobs::ScheduleJob& job, core::Instant windowStart,
                                        core::Instant windowEnd, int maxRuns);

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

}  // namespace lurvik::app
