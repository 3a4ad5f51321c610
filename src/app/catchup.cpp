#include "app/catchup.h"

#include <fmt/format.h>

#include <string>

#include "core/ticker.h"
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

// The row time, or the empty text for an absent or zero instant.
std::string optionalRowTime(const std::optional<Instant>& t) {
  if (!t || t->time_since_epoch().count() == 0) return "";
  return core::FormatRowTime(*t);
}

// What the catch-up did for one job.
struct JobReplay {
  int64_t detected = 0;
  int64_t enqueued = 0;
  int64_t skipped = 0;
  bool truncated = false;
};

// Queues the job's missed instants that have no run yet.
//
// The obvious form asks about each instant on its own (one existence query, one insert in its own
// transaction). Neither is cheap here: no index covers (job_id, scheduled_at), so every query
// scans the job's whole history, and every autocommit insert syncs the journal. After a day's
// outage a few dozen per-minute jobs then need minutes, more than the start-up budget allows, and
// since a failed catch-up leaves the heartbeat in place, every later start fails the same way.
// So the job's stored times in the window are read once, each instant is tested against them by
// its exact row-time text (the existence test's own criterion), and the new runs are queued in
// one transaction. Nothing else writes runs while the catch-up runs, so the outcome is the same.
Result<JobReplay> replayJob(const Context& ctx, const CatchupDeps& deps,
                            const jobs::ScheduleJob& job, const MissedRuns& missed) {
  JobReplay out;
  out.detected = static_cast<int64_t>(missed.times.size());
  out.truncated = missed.truncated;
  if (missed.times.empty()) return out;

  auto exists = deps.runRepo.ExistingScheduledAt(ctx, job.ID, missed.times);
  if (!exists) {
    return Fail(core::Wrap(fmt::format("startup catch-up dedupe check failed for job {} at {}",
                                       job.ID, core::FormatRowTime(missed.times.front())),
                           exists.error()));
  }
  auto enqueueFailed = [&](Instant at, const core::Error& cause) {
    return Fail(core::Wrap(fmt::format("startup catch-up enqueue failed for job {} at {}", job.ID,
                                       core::FormatRowTime(at)),
                           cause));
  };
  std::optional<runs::Repository::QueueBatch> batch;
  for (size_t i = 0; i < missed.times.size(); ++i) {
    if ((*exists)[i]) {
      ++out.skipped;
      continue;
    }
    if (!batch) {
      auto begun = deps.runRepo.BeginQueueBatch(ctx);
      if (!begun) return enqueueFailed(missed.times[i], begun.error());
      batch.emplace(std::move(*begun));
    }
    if (auto st = batch->Add(job.ID, missed.times[i], 0); !st) {
      return enqueueFailed(missed.times[i], st.error());
    }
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
  for (std::optional<Instant> next = schedule->Next(windowStart, *zone); next && *next <= windowEnd;
       next = schedule->Next(*next, *zone)) {
    if (static_cast<int>(out.times.size()) == maxRuns) {
      out.truncated = true;
      break;
    }
    out.times.push_back(*next);
  }
  return out;
}

Result<std::optional<Instant>> loadSchedulerHeartbeat(const Context& ctx, const CatchupDeps& deps) {
  auto text = deps.settingsRepo.Get(ctx, settings::kSchedulerHeartbeatAt);
  if (!text) {
    if (text.error().Is(settings::ErrNotFound())) return std::nullopt;
    return Fail(text.error());
  }
  auto at = core::ParseRowTime(*text);
  if (!at) {
    deps.logger.Warn("invalid scheduler heartbeat; resetting",
                     {{"value", *text}, {"error", at.error()}});
    return std::nullopt;
  }
  return std::optional<Instant>(*at);
}

Status persistSchedulerHeartbeat(const Context& ctx, settings::Repository& settings, Instant at) {
  return settings.Upsert(ctx, settings::kSchedulerHeartbeatAt, core::FormatRowTime(at));
}

Status persistCatchupStats(const Context& ctx, settings::Repository& settings,
                           const startupCatchupStats& stats) {
  const std::pair<std::string_view, std::string> values[] = {
      {settings::kCatchupLastRunAt, core::FormatRowTime(stats.LastRunAt)},
      {settings::kCatchupWindowStartAt, optionalRowTime(stats.WindowStartAt)},
      {settings::kCatchupWindowEndAt, core::FormatRowTime(stats.WindowEndAt)},
      {settings::kCatchupJobsScanned, std::to_string(stats.JobsScanned)},
      {settings::kCatchupRunsEnqueued, std::to_string(stats.RunsEnqueued)},
      {settings::kCatchupSkippedExisting, std::to_string(stats.SkippedExisting)},
      {settings::kCatchupTruncatedJobs, std::to_string(stats.TruncatedJobs)},
  };
  for (const auto& [key, value] : values) {
    if (auto st = settings.Upsert(ctx, key, value); !st) return st;
  }
  return {};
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
  auto heartbeat = loadSchedulerHeartbeat(ctx, deps);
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

HeartbeatLoop::HeartbeatLoop(core::Logger logger, settings::Repository& settings,
                             const core::Clock& clock, std::chrono::nanoseconds interval)
    : logger_(std::move(logger)), settings_(settings), clock_(clock), interval_(interval) {}

void HeartbeatLoop::Start() {
  task_.Start([this](const Context& stop) {
    core::RunTicker(stop, interval_, [this] {
      // Each write has its own budget, not the stop signal: a write in progress finishes.
      auto [ctx, release] = core::WithTimeout(Context::Background(), kHeartbeatWriteBudget);
      if (auto st = persistSchedulerHeartbeat(ctx, settings_, clock_.Now()); !st) {
        logger_.Warn("scheduler heartbeat update failed", {{"error", st.error()}});
      }
    });
  });
}

void HeartbeatLoop::Stop(const Context& ctx) { (void)task_.Stop(ctx); }

}  // namespace lurvik::app
