#include "app/catchup.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "app/catchup_stats.h"
#include "app/heartbeat.h"
#include "core/tz.h"
#include "scheduler/schedule.h"

namespace lurvik::app {

using core::Context;
using core::Fail;
using core::Instant;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kSchedulerCategory = "scheduler";

// What the catch-up did for one job.
struct JobReplay {
  int64_t detected = 0;
  int64_t enqueued = 0;
  int64_t skipped = 0;
  bool truncated = false;
};

// Which of a job's missed activations already have a run, from the runs stored around them.
class QueuedActivations {
 public:
  explicit QueuedActivations(const std::vector<runs::Repository::ScheduledRun>& stored) {
    for (const auto& run : stored) {
      exact_.insert(run.text);
      if (run.attempt == 0) live_.push_back(run.at);
    }
    std::sort(live_.begin(), live_.end());
  }

  // Whether the activation at `at`, whose next activation is `next`, has a run: one stored with
  // exactly its instant (the existence test of a catch-up that queued it), or a first attempt
  // queued from `at` up to the tolerance after it and before `next` (the scheduler queued it live;
  // retries are later attempts, so a retry of an earlier run never stands in for it).
  bool Has(Instant at, std::optional<Instant> next) const {
    if (exact_.contains(core::FormatRowTime(at))) return true;
    auto it = std::lower_bound(live_.begin(), live_.end(), at);
    return it != live_.end() && *it <= at + kLiveRunTolerance && (!next || *it < *next);
  }

 private:
  std::unordered_set<std::string> exact_;
  std::vector<Instant> live_;  // ascending
};

// Queues the job's missed instants that have no run yet.
//
// The obvious form asks about each instant on its own (one existence query, one insert in its own
// transaction). Neither is cheap here: every query reads the job's history again, and every
// autocommit insert syncs the journal. After a day's outage a few dozen per-minute jobs then need
// minutes, more than the start-up budget allows, and since a failed catch-up leaves the heartbeat
// in place, every later start fails the same way. So the job's runs stored around the window are
// read once, each instant is tested against them, and the new runs are queued in one transaction.
// Nothing else writes runs while the catch-up runs, so the outcome is the same.
Result<JobReplay> replayJob(const Context& ctx, const CatchupDeps& deps,
                            const jobs::ScheduleJob& job, const MissedRuns& missed) {
  JobReplay out;
  out.detected = static_cast<int64_t>(missed.times.size());
  out.truncated = missed.truncated;
  if (missed.times.empty()) return out;

  auto stored = deps.runRepo.ScheduledBetween(ctx, job.ID, missed.times.front(),
                                              missed.times.back() + kLiveRunTolerance);
  if (!stored) {
    return Fail(core::Wrap(fmt::format("startup catch-up dedupe check failed for job {} at {}",
                                       job.ID, core::FormatRowTime(missed.times.front())),
                           stored.error()));
  }
  const QueuedActivations queued(*stored);
  auto enqueueFailed = [&](Instant at, const core::Error& cause) {
    return Fail(core::Wrap(fmt::format("startup catch-up enqueue failed for job {} at {}", job.ID,
                                       core::FormatRowTime(at)),
                           cause));
  };
  std::optional<runs::Repository::QueueBatch> batch;
  for (size_t i = 0; i < missed.times.size(); ++i) {
    const Instant at = missed.times[i];
    if (queued.Has(at, i + 1 < missed.times.size() ? missed.times[i + 1] : missed.after)) {
      ++out.skipped;
      continue;
    }
    if (!batch) {
      auto begun = deps.runRepo.BeginQueueBatch(ctx);
      if (!begun) return enqueueFailed(at, begun.error());
      batch.emplace(std::move(*begun));
    }
    if (auto st = batch->Add(job.ID, at, 0); !st) return enqueueFailed(at, st.error());
    ++out.enqueued;
  }
  if (batch) {
    if (auto st = batch->Commit(); !st) return enqueueFailed(missed.times.back(), st.error());
  }
  return out;
}

}  // namespace

Result<MissedRuns> missedRunTimes(const jobs::ScheduleJob& job, Instant windowStart,
                                  Instant windowEnd, int maxRuns) {
  if (maxRuns <= 0) return Fail("maxRuns must be positive");
  MissedRuns out;
  if (windowStart >= windowEnd) return out;
  auto zone = core::LoadLocation(job.Timezone);
  if (!zone) {
    return Fail(core::Wrap("load timezone " + core::Quote(job.Timezone), zone.error()));
  }
  auto schedule = scheduler::ParseSchedule(job.Schedule);
  if (!schedule) {
    return Fail(core::Wrap("parse schedule " + core::Quote(job.Schedule), schedule.error()));
  }
  std::optional<Instant> next = schedule->Next(windowStart, *zone);
  for (; next && *next <= windowEnd; next = schedule->Next(*next, *zone)) {
    if (static_cast<int>(out.times.size()) == maxRuns) {
      out.truncated = true;
      break;
    }
    out.times.push_back(*next);
  }
  if (!out.times.empty()) out.after = next;
  return out;
}

void logEvent(const Context& ctx, const CatchupDeps& deps, std::string_view level,
              std::string_view category, std::string_view message, const core::Json& meta) {
  if (deps.eventLog == nullptr) return;
  if (auto st = deps.eventLog->Log(ctx, level, category, message, meta); !st) {
    deps.logger.Debug("event log failed",
                      {{"category", category}, {"message", message}, {"error", st.error()}});
  }
}

Status runStartupCatchup(const Context& ctx, Instant now, const CatchupDeps& deps) {
  auto heartbeat = loadSchedulerHeartbeat(ctx, deps.settingsRepo, deps.logger);
  if (!heartbeat) return Fail(heartbeat.error());

  startupCatchupStats stats{.LastRunAt = now, .WindowStartAt = *heartbeat, .WindowEndAt = now};
  if (*heartbeat && **heartbeat < now) {
    const Instant start = **heartbeat;
    auto enabled = deps.jobRepo.ListEnabled(ctx);
    if (!enabled) return Fail(enabled.error());
    const std::string windowStart = core::FormatRowTime(start);
    const std::string windowEnd = core::FormatRowTime(now);
    for (const jobs::ScheduleJob& job : *enabled) {
      auto missed = missedRunTimes(job, start, now, kStartupCatchupMaxRunsPerJob);
      if (!missed) {
        return Fail(core::Wrap(fmt::format("compute startup catch-up window for job {}", job.ID),
                               missed.error()));
      }
      auto replay = replayJob(ctx, deps, job, *missed);
      if (!replay) return Fail(replay.error());
      if (replay->detected > 0 || replay->truncated) {
        logEvent(ctx, deps, events::kLevelInfo, kSchedulerCategory, "startup_catchup_job_replayed",
                 {{"job_id", job.ID},
                  {"job_name", job.Name},
                  {"window_start", windowStart},
                  {"window_end", windowEnd},
                  {"missed_detected", replay->detected},
                  {"enqueued", replay->enqueued},
                  {"skipped_existing", replay->skipped},
                  {"truncated", replay->truncated},
                  {"max_runs_per_job", kStartupCatchupMaxRunsPerJob}});
      }
      stats.RunsEnqueued += replay->enqueued;
      stats.SkippedExisting += replay->skipped;
      if (replay->truncated) ++stats.TruncatedJobs;
    }
    stats.JobsScanned = static_cast<int64_t>(enabled->size());
    logEvent(ctx, deps, events::kLevelInfo, kSchedulerCategory, "startup_catchup_completed",
             {{"window_start", windowStart},
              {"window_end", windowEnd},
              {"jobs_scanned", stats.JobsScanned},
              {"runs_enqueued", stats.RunsEnqueued},
              {"skipped_existing", stats.SkippedExisting},
              {"errors", 0},
              {"truncated_jobs", stats.TruncatedJobs},
              {"max_runs_per_job", kStartupCatchupMaxRunsPerJob}});
  }
  if (auto st = persistCatchupStats(ctx, deps.settingsRepo, stats); !st) return st;
  return persistSchedulerHeartbeat(ctx, deps.settingsRepo, now);
}

}  // namespace lurvik::app
