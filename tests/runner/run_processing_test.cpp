#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <thread>

#include "core/clock.h"
#include "runner/service.h"
#include "runner_fixture.h"

namespace lurvik::runner {
namespace {

using core::Context;
using core::Json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::RunnerFixture;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class RunProcessingTest : public RunnerFixture {
 protected:
  ProcessResult ProcessOne() { return service_->processOne(Context::Background()); }
  void SetUp() override {
    RunnerFixture::SetUp();
    MakeService(1);
  }
};

TEST_F(RunProcessingTest, EmptyQueueProcessesNothing) {
  ProcessResult r = ProcessOne();
  EXPECT_FALSE(r.processed);
  EXPECT_FALSE(r.err);
}

TEST_F(RunProcessingTest, SuccessfulShellRun) {
  auto job = CreateJob({.command = "echo hello", .retryMax = 2});
  auto queued = Enqueue(job.ID);
  ProcessResult r = ProcessOne();
  EXPECT_TRUE(r.processed);
  EXPECT_FALSE(r.err);

  auto run = Run(queued.ID);
  EXPECT_EQ(run.Status, "success");
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.OutputTail, "hello\n");
  EXPECT_EQ(run.OutputPath, std::nullopt);
  EXPECT_EQ(run.ErrorMsg, std::nullopt);
  EXPECT_TRUE(run.DurationMS.has_value());
  EXPECT_FALSE(Exists(OutputDir() + "/" + run.ID + ".log"));
  EXPECT_EQ(RunsOf(job.ID).size(), 1u);  // no retry after a success
  EXPECT_TRUE(notifier_.Calls().empty());

  EXPECT_EQ(EventNames(run.ID),
            (std::vector<std::string>{"info job_run run_started", "info job_run run_finished"}));
  auto started = FindEvent(run.ID, "run_started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->meta, (Json{{"run_id", run.ID},
                                 {"job_id", job.ID},
                                 {"attempt", 0},
                                 {"scheduled_at", run.ScheduledAt}}));
  auto finished = FindEvent(run.ID, "run_finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->meta, (Json{{"run_id", run.ID},
                                  {"job_id", job.ID},
                                  {"status", "success"},
                                  {"attempt", 0},
                                  {"duration_ms", *run.DurationMS},
                                  {"exit_code", 0},
                                  {"error_msg", ""},
                                  {"output_path", ""},
                                  {"scheduled_at", run.ScheduledAt}}));
}

// Counts the store's commits from its construction or its last reset.
class CommitCounter {
 public:
  explicit CommitCounter(const db::Store& store) : store_(store), from_(store.Commits()) {}
  int commits() const { return static_cast<int>(store_.Commits() - from_); }
  void reset() { from_ = store_.Commits(); }

 private:
  const db::Store& store_;
  uint64_t from_;
};

// Each stage of a run commits once: the claim with the job check and "run_started", then the
// finish with "run_finished". A run that ends before it starts commits once in all.
TEST_F(RunProcessingTest, EachStageCommitsOnce) {
  CommitCounter counter(*store_);
  struct Case {
    bool enabled;
    int commits;
    std::vector<std::string> events;
  } cases[] = {
      {true, 2, {"info job_run run_started", "info job_run run_finished"}},
      {false, 1, {"warn job_run run_finished"}},
  };
  for (const auto& c : cases) {
    auto queued = Enqueue(CreateJob({.enabled = c.enabled}).ID);
    counter.reset();
    ProcessResult r = ProcessOne();
    EXPECT_TRUE(r.processed);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(counter.commits(), c.commits) << c.enabled;
    EXPECT_TRUE(runs::IsTerminal(Run(queued.ID).Status)) << c.enabled;
    EXPECT_EQ(EventNames(queued.ID), c.events);
  }
}

// In a worker, a finish that needs nothing after it shares its commit with the next run's start,
// and the worker executes that run next. A failure, which may need a retry or an alert first,
// commits alone.
TEST_F(RunProcessingTest, WorkerJoinsTheNextStartToAFinish) {
  CommitCounter counter(*store_);
  const std::string ok = CreateJob({.command = "true"}).ID;
  auto first = Enqueue(ok), second = Enqueue(ok);
  std::optional<Service::StartedRun> carried;
  counter.reset();
  ProcessResult r = service_->processOne(Context::Background(), &carried);
  EXPECT_TRUE(r.processed);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(counter.commits(), 2);  // the first start, then its finish with the second start
  EXPECT_EQ(Run(first.ID).Status, "success");
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->run.ID, second.ID);
  EXPECT_EQ(Run(second.ID).Status, "running");
  EXPECT_EQ(EventNames(second.ID), std::vector<std::string>{"info job_run run_started"});

  // The carried run executes without a claim of its own, and its finish starts the next run.
  auto failing = Enqueue(CreateJob({.command = "exit 1"}).ID);
  counter.reset();
  r = service_->processOne(Context::Background(), &carried);
  EXPECT_TRUE(r.processed);
  EXPECT_EQ(Run(second.ID).Status, "success");
  EXPECT_EQ(EventNames(second.ID),
            (std::vector<std::string>{"info job_run run_started", "info job_run run_finished"}));
  EXPECT_EQ(counter.commits(), 1);
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->run.ID, failing.ID);

  auto after = Enqueue(ok);
  counter.reset();
  r = service_->processOne(Context::Background(), &carried);
  EXPECT_TRUE(r.processed);
  EXPECT_EQ(Run(failing.ID).Status, "failed");
  EXPECT_FALSE(carried.has_value());
  EXPECT_EQ(Run(after.ID).Status, "queued");
}

TEST_F(RunProcessingTest, LastFailureIsStoredWithItsOutputAndAlerted) {
  auto job = CreateJob({.command = "head -c 10000 /dev/zero | tr '\\0' a; exit 3"});
  auto queued = Enqueue(job.ID);
  ASSERT_TRUE(ProcessOne().processed);

  auto run = Run(queued.ID);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.ExitCode, 3);
  EXPECT_EQ(run.ErrorMsg, "exit status 3");
  const std::string path = OutputDir() + "/" + run.ID + ".log";
  EXPECT_EQ(run.OutputPath, path);
  EXPECT_EQ(testutil::ReadFile(path), std::string(10000, 'a'));
  EXPECT_EQ(run.OutputTail, std::string(8192, 'a'));
  EXPECT_EQ(RunsOf(job.ID).size(), 1u);

  auto calls = notifier_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first.ID, job.ID);
  // The alert carries the run as stored after finishing.
  EXPECT_EQ(calls[0].second.ID, run.ID);
  EXPECT_EQ(calls[0].second.FinishedAt, run.FinishedAt);
  EXPECT_EQ(calls[0].second.OutputTail, run.OutputTail);

  EXPECT_EQ(EventNames(run.ID),
            (std::vector<std::string>{"info job_run run_started", "error job_run run_finished",
                                      "info alerts terminal_failure_alert_sent"}));
  EXPECT_EQ(FindEvent(run.ID, "run_finished")->meta["output_path"], path);
  EXPECT_EQ(FindEvent(run.ID, "terminal_failure_alert_sent")->meta,
            (Json{{"job_id", job.ID}, {"run_id", run.ID}}));
}

TEST_F(RunProcessingTest, TimeoutHasNoExitCode) {
  auto job = CreateJob({.command = "echo partial; sleep 30", .timeoutSec = 1});
  auto queued = Enqueue(job.ID);
  ASSERT_TRUE(ProcessOne().processed);
  auto run = Run(queued.ID);
  EXPECT_EQ(run.Status, "timed_out");
  EXPECT_EQ(run.ErrorMsg, "command_timed_out");
  EXPECT_EQ(run.ExitCode, std::nullopt);
  EXPECT_EQ(run.OutputTail, "partial\n");
  EXPECT_EQ(FindEvent(run.ID, "run_finished")->meta["exit_code"], nullptr);
  EXPECT_EQ(notifier_.Calls().size(), 1u);
}

TEST_F(RunProcessingTest, FailedAlertIsRecorded) {
  notifier_.FailWith("webhook status code 500");
  auto job = CreateJob({.command = "exit 1"});
  auto queued = Enqueue(job.ID);
  ASSERT_TRUE(ProcessOne().processed);
  auto failed = FindEvent(queued.ID, "terminal_failure_alert_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, "error");
  EXPECT_EQ(
      failed->meta,
      (Json{{"job_id", job.ID}, {"run_id", queued.ID}, {"error", "webhook status code 500"}}));
  bool logged = false;
  for (const auto& line : LogLines()) {
    auto rec = Json::parse(line);
    if (rec["msg"] == "terminal failure alert failed") {
      logged = rec["level"] == "ERROR" && rec["job_id"] == job.ID && rec["run_id"] == queued.ID &&
               rec["error"] == "webhook status code 500" && rec["component"] == "runner";
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(RunProcessingTest, WithoutNotifierNoAlertEvents) {
  MakeService(1, /*withNotifier=*/false);
  auto job = CreateJob({.command = "exit 1"});
  auto queued = Enqueue(job.ID);
  ASSERT_TRUE(ProcessOne().processed);
  EXPECT_EQ(Run(queued.ID).Status, "failed");
  EXPECT_EQ(EventNames(queued.ID),
            (std::vector<std::string>{"info job_run run_started", "error job_run run_finished"}));
}

TEST_F(RunProcessingTest, RetryIsQueuedWithTheNextAttemptWithinTheJitterWindow) {
  auto job = CreateJob({.command = "exit 1", .retryMax = 1, .retryBackoffSec = 10});
  auto queued = Enqueue(job.ID);
  auto before = core::SystemClock().Now();
  ASSERT_TRUE(ProcessOne().processed);
  auto after = core::SystemClock().Now();

  auto runs = RunsOf(job.ID);
  ASSERT_EQ(runs.size(), 2u);
  const runs::Record& retry = runs[0].ID == queued.ID ? runs[1] : runs[0];
  EXPECT_EQ(retry.Status, "queued");
  EXPECT_EQ(retry.Attempt, 1);
  auto due = core::ParseRowTime(retry.ScheduledAt);
  ASSERT_TRUE(due);
  EXPECT_GE(*due, before + seconds(8));
  EXPECT_LE(*due, after + seconds(12));
  EXPECT_TRUE(notifier_.Calls().empty());  // retried: no alert

  auto scheduled = FindEvent(queued.ID, "retry_scheduled");
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->level, "warn");
  EXPECT_EQ(scheduled->meta, (Json{{"run_id", queued.ID},
                                   {"job_id", job.ID},
                                   {"attempt", 1},
                                   {"scheduled_at", retry.ScheduledAt}}));
}

// A late attempt's back-off is beyond the 64-bit range: the retry is stored far in the future
// instead of wrapping to a time that is already due.
TEST_F(RunProcessingTest, RetryOfALateAttemptIsNotDueAtOnce) {
  auto job = CreateJob({.command = "exit 1", .retryMax = 500, .retryBackoffSec = 10});
  Enqueue(job.ID, /*attempt=*/100);
  ASSERT_TRUE(ProcessOne().processed);
  auto runs = RunsOf(job.ID);
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    if (run.Attempt != 101) continue;
    auto due = core::ParseRowTime(run.ScheduledAt);
    ASSERT_TRUE(due) << run.ScheduledAt;
    EXPECT_GT(*due, core::SystemClock().Now() + std::chrono::years(100)) << run.ScheduledAt;
  }
  EXPECT_FALSE(ProcessOne().processed);
}

TEST_F(RunProcessingTest, DisabledJobIsCancelledWithoutStarting) {
  auto job = CreateJob({.command = "echo never", .retryMax = 3, .enabled = false});
  auto queued = Enqueue(job.ID);
  ASSERT_TRUE(ProcessOne().processed);
  auto run = Run(queued.ID);
  EXPECT_EQ(run.Status, "cancelled");
  EXPECT_EQ(run.ErrorMsg, "job_disabled");
  EXPECT_EQ(run.OutputTail, std::nullopt);
  EXPECT_EQ(EventNames(run.ID), (std::vector<std::string>{"warn job_run run_finished"}));
  EXPECT_EQ(FindEvent(run.ID, "run_finished")->meta, (Json{{"run_id", run.ID},
                                                           {"job_id", job.ID},
                                                           {"status", "cancelled"},
                                                           {"attempt", 0},
                                                           {"duration_ms", *run.DurationMS},
                                                           {"error_msg", "job_disabled"},
                                                           {"scheduled_at", run.ScheduledAt}}));
  EXPECT_EQ(RunsOf(job.ID).size(), 1u);
  EXPECT_TRUE(notifier_.Calls().empty());
}

TEST_F(RunProcessingTest, UnloadableJobFailsWithoutRetryOrAlert) {
  auto job = CreateJob({.retryMax = 3});
  auto queued = Enqueue(job.ID);
  jobsView_->hide = true;
  ASSERT_TRUE(ProcessOne().processed);
  auto run = Run(queued.ID);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.ErrorMsg, "job_not_found");
  EXPECT_EQ(EventNames(run.ID), (std::vector<std::string>{"error job_run run_finished"}));
  EXPECT_EQ(RunsOf(job.ID).size(), 1u);
  EXPECT_TRUE(notifier_.Calls().empty());
}

TEST_F(RunProcessingTest, UnknownJobTypeFailsAndRetries) {
  auto job = CreateJob({.retryMax = 1});
  auto queued = Enqueue(job.ID);
  jobsView_->type = "ftp";
  ASSERT_TRUE(ProcessOne().processed);
  auto run = Run(queued.ID);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.ErrorMsg, "unsupported_job_type");
  EXPECT_EQ(run.ExitCode, std::nullopt);
  EXPECT_EQ(RunsOf(job.ID).size(), 2u);
}

// The job is deleted (with its runs) while its run executes: the outcome cannot be stored, and
// processOne reports that instead of writing events, a retry or an alert.
TEST_F(RunProcessingTest, JobDeletedDuringExecution) {
  auto job = CreateJob({.command = BlockingCommand("started", "release"), .retryMax = 2});
  auto queued = Enqueue(job.ID);
  ProcessResult result;
  std::thread worker([&] { result = ProcessOne(); });
  ASSERT_TRUE(Eventually([&] { return MarkerLines("started") == 1; }));
  ASSERT_TRUE(jobsRepo_->Delete(Context::Background(), job.ID));
  Touch("release");
  worker.join();
  EXPECT_TRUE(result.processed);
  ASSERT_TRUE(result.err);
  EXPECT_TRUE(result.err->Is(runs::ErrNotFound()));
  EXPECT_EQ(EventNames(queued.ID), (std::vector<std::string>{"info job_run run_started"}));
  EXPECT_TRUE(notifier_.Calls().empty());
}

// The runner stops between the claim and the job's load: the run ends cancelled by the stop,
// without executing, retrying or alerting, rather than failed for a job that is there.
TEST_F(RunProcessingTest, StopBeforeTheJobLoadsCancelsTheRun) {
  const std::string marker = dir_.Join("ran");
  auto job = CreateJob({.command = "touch " + marker, .retryMax = 2});
  auto queued = Enqueue(job.ID);
  auto loop = core::WithCancel(Context::Background());
  jobsView_->beforeGet = [&] { loop.second(); };
  ProcessResult r = service_->processOne(loop.first);
  EXPECT_TRUE(r.processed);
  EXPECT_FALSE(r.err);

  auto run = Run(queued.ID);
  EXPECT_EQ(run.Status, "cancelled");
  EXPECT_EQ(run.ErrorMsg, "command_cancelled");
  EXPECT_FALSE(Exists(marker));
  EXPECT_EQ(RunsOf(job.ID).size(), 1u);
  EXPECT_TRUE(notifier_.Calls().empty());
  EXPECT_EQ(EventNames(run.ID),
            (std::vector<std::string>{"info job_run run_started", "warn job_run run_finished"}));
}

TEST(ComputeBackoffTest, DelayRule) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kD33 = int64_t{1'000'000'000} << 33;
  auto low = [](int64_t) -> int64_t { return 0; };
  auto high = [](int64_t n) -> int64_t { return n; };
  struct Case {
    int64_t base, attempt;
    nanoseconds wantLow, wantHigh;
  };
  const Case cases[] = {
      {10, 0, seconds(8), seconds(12)},
      {10, 1, seconds(16), seconds(24)},
      {10, 2, seconds(32), seconds(48)},
      {0, 0, milliseconds(800), milliseconds(1200)},   // 0 behaves as 1 s
      {-5, 0, milliseconds(800), milliseconds(1200)},  // so does a negative base
      {1, 1, milliseconds(1600), milliseconds(2400)},
      // Beyond the 64-bit range the delay saturates rather than wrapping to zero or below: here
      // the product fits but the upper jitter does not.
      {1, 33, nanoseconds(kD33 - kD33 / 5), nanoseconds(kMax)},
      {1, 34, nanoseconds(kMax - kMax / 5), nanoseconds(kMax)},
      {1, 63, nanoseconds(kMax - kMax / 5), nanoseconds(kMax)},
      {1, 64, nanoseconds(kMax - kMax / 5), nanoseconds(kMax)},
      {10, 1000, nanoseconds(kMax - kMax / 5), nanoseconds(kMax)},
      {kMax, 0, nanoseconds(kMax - kMax / 5), nanoseconds(kMax)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeBackoffWith(c.base, c.attempt, low), c.wantLow) << c.base << " " << c.attempt;
    EXPECT_EQ(ComputeBackoffWith(c.base, c.attempt, high), c.wantHigh)
        << c.base << " " << c.attempt;
  }
}

TEST_F(RunProcessingTest, ComputeBackoffDrawsWithinTheWindow) {
  for (int i = 0; i < 200; ++i) {
    auto d = service_->computeBackoff(10, 0);
    EXPECT_GE(d, seconds(8));
    EXPECT_LE(d, seconds(12));
    EXPECT_GT(service_->computeBackoff(1, 200), nanoseconds(0));
  }
}

}  // namespace
}  // namespace lurvik::runner
