#include "runner/interrupted.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "runner/output_capture.h"
#include "runner_fixture.h"

namespace lurvik::runner::testing {
namespace {

using InterruptedTest = RunnerFixture;

// Two runs a dead process had claimed end failed with their event and one WARN line, finished at
// its last heartbeat; the output file one of them left is named, with its last bytes as the
// tail, like any failed run's. A job's retries are not used for them, and a queued run is left
// for the runner.
TEST_F(InterruptedTest, RunningRunsEndFailedWithEventsAndNoRetry) {
  jobs::Record job = CreateJob({.retryMax = 3});
  runs::Record first = Enqueue(job.ID);
  runs::Record second = Enqueue(job.ID, 2);
  ASSERT_TRUE(runsRepo_->ClaimNextDue(Context::Background()));
  ASSERT_TRUE(runsRepo_->ClaimNextDue(Context::Background()));
  runs::Record waiting = Enqueue(job.ID);
  ASSERT_TRUE(core::MakeDirs(OutputDir(), 0755));
  std::string output(kOutputTailBytes + 1808, 'x');
  output += "the end";
  testutil::WriteFile(RunFilePath(OutputDir(), first.ID, kOutputFileSuffix), output);
  auto started = core::ParseRowTime(Run(second.ID).StartedAt.value_or(""));
  ASSERT_TRUE(started);
  const core::Instant heartbeat = *started + std::chrono::milliseconds(1500);

  core::Logger logger(
      [this](std::string_view line) {
        std::lock_guard lk(logMu_);
        logLines_.emplace_back(line);
      },
      core::Level::kInfo);
  auto count = FinishInterruptedRuns(Context::Background(), *runsRepo_, eventsRepo_.get(),
                                     OutputDir(), heartbeat, logger);
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 2);

  for (const runs::Record& run : {first, second}) {
    runs::Record stored = Run(run.ID);
    EXPECT_EQ(stored.Status, "failed");
    EXPECT_EQ(stored.ErrorMsg, "run_interrupted");
    EXPECT_EQ(stored.FinishedAt, core::FormatRowTime(heartbeat));
    ASSERT_TRUE(stored.DurationMS.has_value());
    auto start = core::ParseRowTime(stored.StartedAt.value_or(""));
    ASSERT_TRUE(start);
    EXPECT_EQ(*stored.DurationMS,
              std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat - *start).count());
    const std::string path =
        run.ID == first.ID ? RunFilePath(OutputDir(), first.ID, kOutputFileSuffix) : "";
    EXPECT_EQ(stored.OutputPath.value_or(""), path);
    EXPECT_EQ(stored.OutputTail.value_or(""),
              run.ID == first.ID ? output.substr(output.size() - kOutputTailBytes) : "");
    auto event = FindEvent(run.ID, "run_finished");
    ASSERT_TRUE(event) << run.ID;
    EXPECT_EQ(event->level, "error");
    EXPECT_EQ(event->category, "job_run");
    EXPECT_EQ(event->meta, (core::Json{{"run_id", run.ID},
                                       {"job_id", job.ID},
                                       {"status", "failed"},
                                       {"attempt", run.Attempt},
                                       {"duration_ms", *stored.DurationMS},
                                       {"exit_code", nullptr},
                                       {"error_msg", "run_interrupted"},
                                       {"output_path", path},
                                       {"scheduled_at", run.ScheduledAt}}));
  }
  EXPECT_EQ(Run(waiting.ID).Status, "queued");
  EXPECT_EQ(RunsOf(job.ID).size(), 3u);  // no retry was queued
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  auto line = core::Json::parse(lines[0]);
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(line["msg"], "interrupted runs marked failed");
  EXPECT_EQ(line["count"], 2);

  // Nothing left to finish: no line at all.
  auto again = FinishInterruptedRuns(Context::Background(), *runsRepo_, eventsRepo_.get(),
                                     OutputDir(), heartbeat, logger);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(LogLines().size(), 1u);
}

}  // namespace
}  // namespace lurvik::runner::testing
