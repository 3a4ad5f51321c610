#include "runner/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "runner_fixture.h"

namespace lurvik::runner {
namespace {

using core::Context;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RunnerFixture;

class ServiceTest : public RunnerFixture {
 protected:
  void StopService() {
    auto [ctx, cancel] = core::WithTimeout(Context::Background(), seconds(20));
    service_->Stop(ctx);
  }
};

TEST_F(ServiceTest, LifecycleAndWorkerCount) {
  struct Case {
    int given, want;
  };
  for (Case c : {Case{0, 1}, Case{-3, 1}, Case{4, 4}}) {
    Service& s = MakeService(c.given);
    EXPECT_EQ(s.WorkerCount(), c.want);
    EXPECT_FALSE(s.Running());
    ASSERT_TRUE(s.Start(Context::Background()));
    ASSERT_TRUE(s.Start(Context::Background()));  // one pool
    EXPECT_TRUE(s.Running());
    EXPECT_EQ(s.WorkerCount(), c.want);
    StopService();
    EXPECT_FALSE(s.Running());
    StopService();  // returns at once
    // A stopped runner starts again and still runs work.
    ASSERT_TRUE(s.Start(Context::Background()));
    auto run = Enqueue(CreateJob({.command = "true"}).ID);
    EXPECT_TRUE(WaitForStatus(run.ID, "success"));
    StopService();
  }
}

// Every attempt fails: attempts 0, 1 and 2 run, each retry is due within the jitter window after
// the failure before it, and the alert follows only the last. A base of 0 behaves as 1 s.
TEST_F(ServiceTest, RetriesUntilTheLastAttemptThenAlerts) {
  Service& s = MakeService(2);
  for (int64_t base : {0, 1}) {
    auto job = CreateJob({.command = "exit 7", .retryMax = 2, .retryBackoffSec = base});
    size_t alertsBefore = notifier_.Calls().size();
    ASSERT_TRUE(s.Start(Context::Background()));
    Enqueue(job.ID);
    ASSERT_TRUE(Eventually([&] {
      auto runs = RunsOf(job.ID);
      return runs.size() == 3 && runs::IsTerminal(runs[0].Status) &&
             notifier_.Calls().size() == alertsBefore + 1;
    }));
    StopService();

    auto runs = RunsOf(job.ID);  // newest first
    ASSERT_EQ(runs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const runs::Record& run = runs[2 - i];
      EXPECT_EQ(run.Attempt, i);
      EXPECT_EQ(run.Status, "failed");
      EXPECT_EQ(run.ExitCode, 7);
      if (i == 0) continue;
      // The retry time is taken just after the previous run was stored as finished; allow a
      // generous margin for that bookkeeping on the upper side only.
      auto prevFinished = core::ParseRowTime(runs[3 - i].FinishedAt.value_or(""));
      auto due = core::ParseRowTime(run.ScheduledAt);
      ASSERT_TRUE(prevFinished && due);
      auto window = milliseconds(1000 << (i - 1));
      EXPECT_GE(*due - *prevFinished, window * 4 / 5) << "attempt " << i;
      EXPECT_LE(*due - *prevFinished, window * 6 / 5 + seconds(2)) << "attempt " << i;
      EXPECT_GE(core::ParseRowTime(run.StartedAt.value_or("")).value_or(core::Instant{}), *due);
    }
    auto calls = notifier_.Calls();
    ASSERT_EQ(calls.size(), alertsBefore + 1);
    EXPECT_EQ(calls.back().second.ID, runs[0].ID);
    EXPECT_EQ(calls.back().second.Attempt, 2);
  }
}

TEST_F(ServiceTest, OverlapSkipAndAllowWithTwoWorkers) {
  Service& s = MakeService(2);
  ASSERT_TRUE(s.Start(Context::Background()));

  // "skip": one run executes while the other is finished as skipped without executing.
  auto skipJob = CreateJob({.command = BlockingCommand("skip.marks", "skip.release")});
  auto a = Enqueue(skipJob.ID);
  auto b = Enqueue(skipJob.ID);
  ASSERT_TRUE(Eventually([&] {
    return Run(a.ID).Status == "skipped_overlap" || Run(b.ID).Status == "skipped_overlap";
  }));
  Touch("skip.release");
  ASSERT_TRUE(Eventually([&] {
    std::multiset<std::string> statuses{Run(a.ID).Status, Run(b.ID).Status};
    return statuses == std::multiset<std::string>{"skipped_overlap", "success"};
  }));
  EXPECT_EQ(MarkerLines("skip.marks"), 1u);
  const auto& skipped = Run(a.ID).Status == "skipped_overlap" ? a : b;
  auto skippedRun = Run(skipped.ID);
  EXPECT_EQ(skippedRun.ErrorMsg, "overlap_skipped");
  EXPECT_EQ(skippedRun.ExitCode, std::nullopt);
  EXPECT_EQ(EventNames(skipped.ID),
            (std::vector<std::string>{"info job_run run_started", "warn job_run run_finished"}));

  // "allow": both execute side by side; neither is released until both have started.
  auto allowJob = CreateJob(
      {.command = BlockingCommand("allow.marks", "allow.release"), .overlapPolicy = "allow"});
  auto c = Enqueue(allowJob.ID);
  auto d = Enqueue(allowJob.ID);
  ASSERT_TRUE(Eventually([&] { return MarkerLines("allow.marks") == 2; }));
  Touch("allow.release");
  EXPECT_TRUE(WaitForStatus(c.ID, "success"));
  EXPECT_TRUE(WaitForStatus(d.ID, "success"));
}

// The runner names the file a running shell run writes and, once the run has ended, how many
// bytes its output held, also after a success removed the file.
TEST_F(ServiceTest, LiveOutputPathAndEndedByteCounts) {
  Service& s = MakeService(1);
  auto shell = CreateJob({.command = "printf '%05000d' 0; printf tail"});
  auto failing = CreateJob({.command = "printf abc; exit 3"});
  auto noCommand = CreateJob({.command = "  "});
  auto ok = Enqueue(shell.ID);
  auto bad = Enqueue(failing.ID);
  auto none = Enqueue(noCommand.ID);
  EXPECT_EQ(s.LiveOutputPath(ok.ID), OutputDir() + "/" + ok.ID + ".log");
  EXPECT_EQ(s.EndedOutputBytes(ok.ID), std::nullopt);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.processOne(Context::Background()).processed);
  EXPECT_EQ(Run(ok.ID).Status, "success");
  EXPECT_EQ(s.EndedOutputBytes(ok.ID), 5004);
  EXPECT_EQ(s.EndedOutputBytes(bad.ID), 3);
  EXPECT_EQ(s.EndedOutputBytes(none.ID), std::nullopt);  // nothing was captured
}

TEST_F(ServiceTest, CancelRunningByJob) {
  Service& s = MakeService(2);
  ASSERT_TRUE(s.Start(Context::Background()));
  auto job = CreateJob(
      {.command = BlockingCommand("marks", "never"), .retryMax = 3, .overlapPolicy = "allow"});
  auto other = CreateJob({.command = "true"});
  auto a = Enqueue(job.ID);
  auto b = Enqueue(job.ID);
  ASSERT_TRUE(Eventually([&] { return MarkerLines("marks") == 2; }));
  EXPECT_EQ(s.CancelRunningByJob(other.ID), 0);
  EXPECT_EQ(s.CancelRunningByJob(job.ID), 2);
  EXPECT_EQ(s.CancelRunningByJob(job.ID), 0);
  for (const auto& run : {a, b}) {
    ASSERT_TRUE(WaitForStatus(run.ID, "cancelled"));
    EXPECT_EQ(Run(run.ID).ErrorMsg, "command_cancelled");
  }
  StopService();
  EXPECT_EQ(RunsOf(job.ID).size(), 2u);  // a cancelled run never retries
  EXPECT_TRUE(notifier_.Calls().empty());
}

// Stopping the runner cancels the run it executes; the run is still finished and recorded,
// not left "running".
TEST_F(ServiceTest, StopMidRunFinishesTheRunAsCancelled) {
  Service& s = MakeService(1);
  ASSERT_TRUE(s.Start(Context::Background()));
  auto job = CreateJob({.command = BlockingCommand("marks", "never"), .retryMax = 3});
  auto run = Enqueue(job.ID);
  ASSERT_TRUE(Eventually([&] { return MarkerLines("marks") == 1; }));
  StopService();
  EXPECT_FALSE(s.Running());

  auto stored = Run(run.ID);
  EXPECT_EQ(stored.Status, "cancelled");
  EXPECT_EQ(stored.ErrorMsg, "command_cancelled");
  EXPECT_TRUE(stored.FinishedAt.has_value());
  EXPECT_EQ(EventNames(run.ID),
            (std::vector<std::string>{"info job_run run_started", "warn job_run run_finished"}));
  EXPECT_EQ(RunsOf(job.ID).size(), 1u);
  EXPECT_TRUE(notifier_.Calls().empty());
}

TEST_F(ServiceTest, BusyQueueRunsEveryRunWithAtMostWorkerCountAtOnce) {
  Service& s = MakeService(3);
  // Each command counts itself in and out of a shared directory and records the most it saw.
  auto job = CreateJob({.command = "mkdir -p " + dir_.Join("live") + "; t=" + dir_.Join("live") +
                                   "/$$; touch $t; ls " + dir_.Join("live") + " | wc -l >> " +
                                   dir_.Join("seen") + "; sleep 0.2; rm $t",
                        .overlapPolicy = "allow"});
  std::vector<runs::Record> queued;
  for (int i = 0; i < 9; ++i) queued.push_back(Enqueue(job.ID));
  ASSERT_TRUE(s.Start(Context::Background()));
  for (const auto& run : queued) ASSERT_TRUE(WaitForStatus(run.ID, "success")) << run.ID;
  std::string seen = testutil::ReadFile(dir_.Join("seen"));
  int most = 0;
  for (size_t pos = 0; pos < seen.size();) {
    size_t end = seen.find('\n', pos);
    most = std::max(most, std::atoi(seen.substr(pos, end - pos).c_str()));
    pos = end == std::string::npos ? seen.size() : end + 1;
  }
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 3);
}

}  // namespace
}  // namespace lurvik::runner
