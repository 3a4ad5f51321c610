// The start-up catch-up and the heartbeat over a real store: missed activations, the dedupe
// against runs already queued, truncation, the stats keys and events, and a failure part-way.
#include "app/catchup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/heartbeat.h"
#include "core/json.h"
#include "testutil/fake_clock.h"
#include "testutil/instant.h"
#include "testutil/temp_store.h"

namespace lurvik::app {
namespace {

using core::Context;
using core::Instant;

using testutil::At;

std::vector<std::string> Texts(const std::vector<Instant>& times) {
  std::vector<std::string> out;
  for (Instant t : times) out.push_back(core::FormatRowTime(t));
  return out;
}

// ---- missedRunTimes

TEST(MissedRunTimes, WindowExcludesItsStartAndIncludesItsEnd) {
  jobs::ScheduleJob berlin{"job_1", "five", "*/5 * * * *", "Europe/Berlin"};
  struct Case {
    std::string schedule, start, end;
    std::vector<std::string> want;
  } cases[] = {
      {"*/5 * * * *",
       "2026-03-03T10:02:00Z",
       "2026-03-03T10:21:00Z",
       {"2026-03-03T10:05:00Z", "2026-03-03T10:10:00Z", "2026-03-03T10:15:00Z",
        "2026-03-03T10:20:00Z"}},
      {"*/5 * * * *",
       "2026-03-03T10:05:00Z",
       "2026-03-03T10:20:00Z",
       {"2026-03-03T10:10:00Z", "2026-03-03T10:15:00Z", "2026-03-03T10:20:00Z"}},
      // A start with a fraction just after an activation.
      {"*/5 * * * *",
       "2026-03-03T10:05:00.25Z",
       "2026-03-03T10:10:00.5Z",
       {"2026-03-03T10:10:00Z"}},
      // Fields are read on the job's wall clock: 09:00 in Berlin is 08:00 UTC in winter.
      {"0 9 * * *",
       "2026-01-01T00:00:00Z",
       "2026-01-03T00:00:00Z",
       {"2026-01-01T08:00:00Z", "2026-01-02T08:00:00Z"}},
      // An interval counts from the window start without its fraction.
      {"@every 90s",
       "2026-03-03T10:00:00.7Z",
       "2026-03-03T10:03:00Z",
       {"2026-03-03T10:01:30Z", "2026-03-03T10:03:00Z"}},
      {"0 0 30 2 *", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", {}},
      // An empty or reversed window.
      {"*/5 * * * *", "2026-03-03T10:20:00Z", "2026-03-03T10:20:00Z", {}},
      {"*/5 * * * *", "2026-03-03T10:21:00Z", "2026-03-03T10:02:00Z", {}},
  };
  for (const Case& c : cases) {
    jobs::ScheduleJob job = berlin;
    job.Schedule = c.schedule;
    auto got = missedRunTimes(job, At(c.start), At(c.end), 1000);
    ASSERT_TRUE(got.has_value()) << c.schedule << ": " << got.error().Message();
    EXPECT_EQ(Texts(got->times), c.want) << c.schedule << " from " << c.start;
    EXPECT_FALSE(got->truncated) << c.schedule;
  }
}

TEST(MissedRunTimes, KeepsTheEarliestMaxRunsAndFlagsTheRest) {
  jobs::ScheduleJob job{"job_1", "minutely", "* * * * *", "UTC"};
  auto exact = missedRunTimes(job, At("2026-03-03T10:00:00Z"), At("2026-03-03T10:03:00Z"), 3);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->times.size(), 3u);
  EXPECT_FALSE(exact->truncated);

  auto cut = missedRunTimes(job, At("2026-03-03T10:00:00Z"), At("2026-03-03T10:04:00Z"), 3);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(Texts(cut->times),
            (std::vector<std::string>{"2026-03-03T10:01:00Z", "2026-03-03T10:02:00Z",
                                      "2026-03-03T10:03:00Z"}));
  EXPECT_TRUE(cut->truncated);
}

TEST(MissedRunTimes, Errors) {
  const Instant a = At("2026-03-03T10:00:00Z"), b = At("2026-03-03T11:00:00Z");
  struct Case {
    jobs::ScheduleJob job;
    int maxRuns;
    std::string want;
  } cases[] = {
      {{"j", "n", "* * * * *", "UTC"}, 0, "maxRuns must be positive"},
      {{"j", "n", "* * * * *", "Mars/Base"},
       10,
       "load timezone \"Mars/Base\": unknown time zone Mars/Base"},
      {{"j", "n", "* * * *", "UTC"},
       10,
       "parse schedule \"* * * *\": expected exactly 5 fields, found 4: [* * * *]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::ErrorText(missedRunTimes(c.job, a, b, c.maxRuns)), c.want);
  }
}

// ---- runStartupCatchup

class CatchupTest : public ::testing::Test {
 protected:
  CatchupTest()
      : jobs_(db_.store()),
        runs_(db_.store()),
        settings_(db_.store()),
        events_(db_.store()),
        logger_([this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        }) {}

  CatchupDeps deps() { return CatchupDeps{logger_, jobs_, runs_, settings_, &events_}; }

  std::string addJob(const std::string& schedule, const std::string& zone, bool enabled = true) {
    jobs::CreateInput in{.Name = "job " + schedule,
                         .Type = "shell",
                         .Schedule = schedule,
                         .Timezone = zone,
                         .Enabled = enabled,
                         .PayloadJSON = R"({"command":"true"})",
                         .TimeoutSec = 10,
                         .OverlapPolicy = "skip"};
    auto job = jobs_.Create(Context::Background(), in);
    EXPECT_TRUE(job.has_value()) << core::ErrorText(job);
    return job ? job->ID : "";
  }

  void setHeartbeat(const std::string& text) {
    ASSERT_TRUE(settings_.Upsert(Context::Background(), settings::kSchedulerHeartbeatAt, text));
  }

  std::string setting(std::string_view key) {
    return db_.Scalar("SELECT value FROM settings WHERE key = ?", {key});
  }

  // The scheduled times of the job's runs, ascending.
  std::vector<std::string> scheduled(const std::string& jobID) {
    return db_.Column("SELECT scheduled_at FROM job_runs WHERE job_id = ? ORDER BY scheduled_at",
                      {std::string_view(jobID)});
  }

  // Messages and details of the events, oldest first.
  std::vector<std::pair<std::string, core::Json>> events() {
    std::vector<std::pair<std::string, core::Json>> out;
    auto msgs = db_.Column("SELECT message FROM events ORDER BY rowid");
    auto metas = db_.Column("SELECT meta_json FROM events ORDER BY rowid");
    for (size_t i = 0; i < msgs.size(); ++i) {
      out.emplace_back(msgs[i], core::Json::parse(metas[i]));
    }
    return out;
  }

  std::vector<std::string> logged() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  testutil::TempStore db_;
  jobs::Repository jobs_;
  runs::Repository runs_;
  settings::Repository settings_;
  events::Repository events_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  core::Logger logger_;
};

TEST_F(CatchupTest, FirstStartRecordsAnEmptyWindowAndQueuesNothing) {
  addJob("* * * * *", "UTC");
  ASSERT_TRUE(runStartupCatchup(Context::Background(), At("2026-03-03T10:21:00.5Z"), deps()));
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs"), "0");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(setting(settings::kSchedulerHeartbeatAt), "2026-03-03T10:21:00.5Z");
  EXPECT_EQ(setting(settings::kCatchupLastRunAt), "2026-03-03T10:21:00.5Z");
  EXPECT_EQ(setting(settings::kCatchupWindowStartAt), "");
  EXPECT_EQ(setting(settings::kCatchupWindowEndAt), "2026-03-03T10:21:00.5Z");
  for (auto key : {settings::kCatchupJobsScanned, settings::kCatchupRunsEnqueued,
                   settings::kCatchupSkippedExisting, settings::kCatchupTruncatedJobs}) {
    EXPECT_EQ(setting(key), "0") << key;
  }
}

TEST_F(CatchupTest, AnUnparsableHeartbeatIsResetWithAWarning) {
  addJob("* * * * *", "UTC");
  setHeartbeat("yesterday");
  ASSERT_TRUE(runStartupCatchup(Context::Background(), At("2026-03-03T10:21:00Z"), deps()));
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs"), "0");
  EXPECT_EQ(setting(settings::kSchedulerHeartbeatAt), "2026-03-03T10:21:00Z");
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  auto line = core::Json::parse(lines[0]);
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(line["msg"], "invalid scheduler heartbeat; resetting");
  EXPECT_EQ(line["value"], "yesterday");
}

TEST_F(CatchupTest, AHeartbeatInTheFutureReplaysNothingAndMovesBack) {
  addJob("* * * * *", "UTC");
  setHeartbeat("2026-03-03T12:00:00Z");
  ASSERT_TRUE(runStartupCatchup(Context::Background(), At("2026-03-03T10:00:00Z"), deps()));
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs"), "0");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(setting(settings::kCatchupWindowStartAt), "2026-03-03T12:00:00Z");
  EXPECT_EQ(setting(settings::kCatchupWindowEndAt), "2026-03-03T10:00:00Z");
  EXPECT_EQ(setting(settings::kCatchupJobsScanned), "0");
  EXPECT_EQ(setting(settings::kSchedulerHeartbeatAt), "2026-03-03T10:00:00Z");
}

TEST_F(CatchupTest, QueuesMissedInstantsOnceAndRecordsWhatItDid) {
  std::string five = addJob("*/5 * * * *", "Europe/Berlin");
  std::string never = addJob("0 0 30 2 *", "UTC");
  std::string disabled = addJob("* * * * *", "UTC", false);
  // One run already carries a computed instant (an earlier catch-up queued it); another was queued
  // live when the scheduler handled a tick, a fraction after it.
  auto existing =
      runs_.CreateQueuedWithAttempt(Context::Background(), five, At("2026-03-03T10:10:00Z"), 0);
  ASSERT_TRUE(existing.has_value());
  auto live =
      runs_.CreateQueuedWithAttempt(Context::Background(), five, At("2026-03-03T10:15:00.25Z"), 0);
  ASSERT_TRUE(live.has_value());
  setHeartbeat("2026-03-03T11:02:00+01:00");

  ASSERT_TRUE(runStartupCatchup(Context::Background(), At("2026-03-03T10:21:00Z"), deps()));

  EXPECT_EQ(scheduled(five),
            (std::vector<std::string>{"2026-03-03T10:05:00Z", "2026-03-03T10:10:00Z",
                                      "2026-03-03T10:15:00.25Z", "2026-03-03T10:20:00Z"}));
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs WHERE status = 'queued' AND attempt = 0"),
            "4");
  EXPECT_TRUE(scheduled(never).empty());
  EXPECT_TRUE(scheduled(disabled).empty());

  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].first, "startup_catchup_job_replayed");
  EXPECT_EQ(evs[0].second, (core::Json{{"job_id", five},
                                       {"job_name", "job */5 * * * *"},
                                       {"window_start", "2026-03-03T10:02:00Z"},
                                       {"window_end", "2026-03-03T10:21:00Z"},
                                       {"missed_detected", 4},
                                       {"enqueued", 2},
                                       {"skipped_existing", 2},
                                       {"truncated", false},
                                       {"max_runs_per_job", 1000}}));
  EXPECT_EQ(evs[1].first, "startup_catchup_completed");
  EXPECT_EQ(evs[1].second, (core::Json{{"window_start", "2026-03-03T10:02:00Z"},
                                       {"window_end", "2026-03-03T10:21:00Z"},
                                       {"jobs_scanned", 2},
                                       {"runs_enqueued", 2},
                                       {"skipped_existing", 2},
                                       {"errors", 0},
                                       {"truncated_jobs", 0},
                                       {"max_runs_per_job", 1000}}));

  EXPECT_EQ(setting(settings::kCatchupWindowStartAt), "2026-03-03T10:02:00Z");
  EXPECT_EQ(setting(settings::kCatchupJobsScanned), "2");
  EXPECT_EQ(setting(settings::kCatchupRunsEnqueued), "2");
  EXPECT_EQ(setting(settings::kCatchupSkippedExisting), "2");
  EXPECT_EQ(setting(settings::kSchedulerHeartbeatAt), "2026-03-03T10:21:00Z");
}

// A crash after the scheduler handled a tick and before the next heartbeat leaves a live run
// stamped a little after the activation. Which stored runs stand for an activation:
TEST_F(CatchupTest, ARunQueuedLiveJustAfterAnActivationCountsAsItsRun) {
  struct Stored {
    std::string at;
    int64_t attempt;
  };
  struct Case {
    std::string name, schedule, heartbeat, now;
    std::vector<Stored> stored;
    std::vector<std::string> queued;  // what the catch-up adds
  } cases[] = {
      {"handled at once, and late within the tolerance",
       "* * * * *",
       "2026-03-03T10:00:30Z",
       "2026-03-03T10:02:30Z",
       {{"2026-03-03T10:01:00.001943099Z", 0}, {"2026-03-03T10:02:09.9Z", 0}},
       {}},
      {"later than the tolerance: another run",
       "* * * * *",
       "2026-03-03T10:00:30Z",
       "2026-03-03T10:01:30Z",
       {{"2026-03-03T10:01:10.5Z", 0}},
       {"2026-03-03T10:01:00Z"}},
      {"a retry of an earlier run never stands in for an activation",
       "* * * * *",
       "2026-03-03T10:00:30Z",
       "2026-03-03T10:01:30Z",
       {{"2026-03-03T10:01:00.5Z", 1}},
       {"2026-03-03T10:01:00Z"}},
      {"a run queued before the activation is not its run",
       "* * * * *",
       "2026-03-03T10:00:30Z",
       "2026-03-03T10:01:30Z",
       {{"2026-03-03T10:00:59.9Z", 0}},
       {"2026-03-03T10:01:00Z"}},
      // Every 5 s: a run half a second after 10:00:10 is within ten seconds of 10:00:05 too, but
      // the tolerance ends at the next activation, whose run it is.
      {"the tolerance ends at the next activation",
       "@every 5s",
       "2026-03-03T10:00:00Z",
       "2026-03-03T10:00:12Z",
       {{"2026-03-03T10:00:10.5Z", 0}},
       {"2026-03-03T10:00:05Z"}},
      // The last listed activation is bounded by the first one after the window.
      {"the last activation is bounded too",
       "@every 5s",
       "2026-03-03T10:00:00Z",
       "2026-03-03T10:00:06Z",
       {{"2026-03-03T10:00:10.5Z", 0}},
       {"2026-03-03T10:00:05Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM job_runs");
    db_.Exec("DELETE FROM jobs");
    std::string job = addJob(c.schedule, "UTC");
    std::vector<std::string> before;
    for (const Stored& s : c.stored) {
      ASSERT_TRUE(runs_.CreateQueuedWithAttempt(Context::Background(), job, At(s.at), s.attempt));
      before.push_back(core::FormatRowTime(At(s.at)));
    }
    setHeartbeat(c.heartbeat);
    ASSERT_TRUE(runStartupCatchup(Context::Background(), At(c.now), deps()));
    std::vector<std::string> want = before;
    want.insert(want.end(), c.queued.begin(), c.queued.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(scheduled(job), want);
  }
}

TEST_F(CatchupTest, MoreThanAThousandInstantsAreTruncatedToTheEarliest) {
  std::string job = addJob("* * * * *", "UTC");
  setHeartbeat("2026-03-03T00:00:00Z");
  ASSERT_TRUE(runStartupCatchup(Context::Background(), At("2026-03-04T00:00:00Z"), deps()));
  auto times = scheduled(job);
  ASSERT_EQ(times.size(), 1000u);
  EXPECT_EQ(times.front(), "2026-03-03T00:01:00Z");
  EXPECT_EQ(times.back(), "2026-03-03T16:40:00Z");
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].second["truncated"], true);
  EXPECT_EQ(evs[0].second["missed_detected"], 1000);
  EXPECT_EQ(evs[1].second["truncated_jobs"], 1);
  EXPECT_EQ(setting(settings::kCatchupTruncatedJobs), "1");
}

TEST_F(CatchupTest, AFailedCatchupIsRepairedByTheNextStart) {
  std::string a = addJob("* * * * *", "UTC");
  std::string b = addJob("* * * * *", "UTC");
  setHeartbeat("2026-03-03T10:00:00Z");
  // Queueing b's third instant fails.
  db_.Exec(
      "CREATE TRIGGER fail_one BEFORE INSERT ON job_runs WHEN NEW.job_id = '" + b +
      "' AND NEW.scheduled_at = '2026-03-03T10:03:00Z' BEGIN SELECT RAISE(ABORT, 'disk on fire'); "
      "END");
  const Instant now = At("2026-03-03T10:05:00Z");

  auto failed = runStartupCatchup(Context::Background(), now, deps());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "startup catch-up enqueue failed for job " + b +
                                          " at 2026-03-03T10:03:00Z: disk on fire");
  // The failing job's runs are rolled back; a job finished before it keeps its runs. Nothing
  // about the window is recorded.
  EXPECT_TRUE(scheduled(b).empty());
  const size_t kept = scheduled(a).size();
  EXPECT_TRUE(kept == 0 || kept == 5) << kept;
  EXPECT_EQ(setting(settings::kSchedulerHeartbeatAt), "2026-03-03T10:00:00Z");
  EXPECT_EQ(setting(settings::kCatchupLastRunAt), "");

  db_.Exec("DROP TRIGGER fail_one");
  ASSERT_TRUE(runStartupCatchup(Context::Background(), now, deps()));
  EXPECT_EQ(scheduled(a).size(), 5u);
  EXPECT_EQ(scheduled(b).size(), 5u);
  EXPECT_EQ(setting(settings::kCatchupSkippedExisting), std::to_string(kept));
  EXPECT_EQ(setting(settings::kCatchupRunsEnqueued), std::to_string(10 - kept));
  EXPECT_EQ(setting(settings::kSchedulerHeartbeatAt), "2026-03-03T10:05:00Z");
}

TEST_F(CatchupTest, AJobThatCannotBeComputedFailsTheCatchup) {
  std::string job = addJob("* * * * *", "Mars/Base");
  setHeartbeat("2026-03-03T10:00:00Z");
  auto st = runStartupCatchup(Context::Background(), At("2026-03-03T10:05:00Z"), deps());
  EXPECT_EQ(core::ErrorText(st), "compute startup catch-up window for job " + job +
                                     ": load timezone \"Mars/Base\": unknown time zone Mars/Base");
  EXPECT_EQ(setting(settings::kSchedulerHeartbeatAt), "2026-03-03T10:00:00Z");
}

TEST_F(CatchupTest, AnEndedBudgetFailsTheCatchupWithItsError) {
  addJob("* * * * *", "UTC");
  setHeartbeat("2026-03-03T10:00:00Z");
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  cancel();
  auto st = runStartupCatchup(ctx, At("2026-03-03T10:05:00Z"), deps());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrCanceled())) << st.error().Message();
}

// ---- HeartbeatLoop

TEST_F(CatchupTest, HeartbeatLoopWritesTheClockUntilStopped) {
  testutil::FakeClock clock(At("2026-03-03T10:00:00.5Z"));
  HeartbeatLoop loop(logger_, settings_, clock, std::chrono::milliseconds(5));
  loop.Start();
  EXPECT_TRUE(loop.Running());
  for (int i = 0; i < 6000 && setting(settings::kSchedulerHeartbeatAt).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loop.Stop(Context::Background());
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(setting(settings::kSchedulerHeartbeatAt), "2026-03-03T10:00:00.5Z");
  // Stopping again, or a loop never started, returns at once.
  loop.Stop(Context::Background());
}

}  // namespace
}  // namespace lurvik::app
