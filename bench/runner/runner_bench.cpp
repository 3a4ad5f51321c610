// Queues N runs of the command "true" at once and measures how long a runner with W workers
// takes to finish them all, from Start to the last stored outcome. Prints runs per second and
// the time spent in the store's calls, so a run that is held back by SQLite commits shows it.
// Usage: bench_runner <work dir> [runs] [workers]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/log.h"
#include "core/rowtime.h"
#include "db/store.h"
#include "events/repository.h"
#include "jobs/repository.h"
#include "runner/service.h"
#include "runs/repository.h"

namespace {

using namespace lurvik;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times every store call made through it and counts stored outcomes.
class TimedRuns : public runs::RunRepository {
 public:
  TimedRuns(runs::RunRepository& real, int64_t expect) : real_(real), expect_(expect) {}

  core::Result<runs::Record> CreateQueuedWithAttempt(const core::Context& ctx,
                                                     std::string_view jobID, core::Instant at,
                                                     int64_t attempt) override {
    return real_.CreateQueuedWithAttempt(ctx, jobID, at, attempt);
  }
  core::Result<bool> ExistsByJobAndScheduledAt(const core::Context& ctx, std::string_view jobID,
                                               core::Instant at) override {
    return real_.ExistsByJobAndScheduledAt(ctx, jobID, at);
  }
  core::Result<runs::Record> ClaimNextDue(const core::Context& ctx) override {
    auto start = Clock::now();
    auto r = real_.ClaimNextDue(ctx);
    add(claimTime_, Clock::now() - start);
    return r;
  }
  core::Status MarkFinished(const core::Context& ctx, std::string_view runID,
                            std::string_view status, std::optional<int64_t> exitCode,
                            std::string_view errorMsg, std::string_view outputPath,
                            std::string_view outputTail, int64_t durationMS) override {
    auto start = Clock::now();
    auto st = real_.MarkFinished(ctx, runID, status, exitCode, errorMsg, outputPath, outputTail,
                                 durationMS);
    std::lock_guard lk(mu_);
    finishTime_ += Clock::now() - start;
    if (status != "success") ++failures_;
    if (++finished_ == expect_) done_.notify_all();
    return st;
  }
  core::Result<runs::Record> GetByID(const core::Context& ctx, std::string_view id) override {
    return real_.GetByID(ctx, id);
  }
  runs::DueSignal* Due() override { return real_.Due(); }
  std::optional<core::Result<db::Conn>> BeginBatch(const core::Context& ctx) override {
    auto start = Clock::now();
    auto tx = real_.BeginBatch(ctx);
    add(batchTime_, Clock::now() - start);
    return tx;
  }

  void WaitAll() {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return finished_ >= expect_; });
  }
  Clock::duration claimTime() {
    std::lock_guard lk(mu_);
    return claimTime_;
  }
  Clock::duration finishTime() {
    std::lock_guard lk(mu_);
    return finishTime_;
  }
  Clock::duration batchTime() {
    std::lock_guard lk(mu_);
    return batchTime_;
  }
  int64_t failures() {
    std::lock_guard lk(mu_);
    return failures_;
  }

 private:
  void add(Clock::duration& total, Clock::duration d) {
    std::lock_guard lk(mu_);
    total += d;
  }
  runs::RunRepository& real_;
  const int64_t expect_;
  std::mutex mu_;
  std::condition_variable done_;
  int64_t finished_ = 0;
  int64_t failures_ = 0;
  Clock::duration claimTime_{};
  Clock::duration finishTime_{};
  Clock::duration batchTime_{};
};

// Times the event writes.
class TimedEvents : public events::EventLogger {
 public:
  explicit TimedEvents(events::EventLogger& real) : real_(real) {}
  core::Status Log(const core::Context& ctx, std::string_view level, std::string_view category,
                   std::string_view message, const events::Details& details) override {
    auto start = Clock::now();
    auto st = real_.Log(ctx, level, category, message, details);
    std::lock_guard lk(mu_);
    time_ += Clock::now() - start;
    return st;
  }
  Clock::duration time() {
    std::lock_guard lk(mu_);
    return time_;
  }

 private:
  events::EventLogger& real_;
  std::mutex mu_;
  Clock::duration time_{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_runner <work dir> [runs] [workers]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int64_t runCount = argc > 2 ? std::atoll(argv[2]) : 2000;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 4;
  auto bg = core::Context::Background();

  auto store = db::Store::OpenAndMigrate(bg, dir + "/lurvik.db");
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    return 1;
  }
  jobs::Repository jobsRepo(**store);
  runs::Repository runsRepo(**store);
  events::Repository eventsRepo(**store);
  TimedRuns timedRuns(runsRepo, runCount);
  TimedEvents timedEvents(eventsRepo);

  jobs::CreateInput in{.Name = "bench",
                       .Type = "shell",
                       .Schedule = "@hourly",
                       .Timezone = "UTC",
                       .Enabled = true,
                       .PayloadJSON = R"({"command":"true"})",
                       .TimeoutSec = 60,
                       .RetryMax = 0,
                       .RetryBackoff = 10,
                       .OverlapPolicy = "allow"};
  auto job = jobsRepo.Create(bg, in);
  if (!job) {
    std::fprintf(stderr, "create job: %s\n", job.error().Message().c_str());
    return 1;
  }
  // Due a second ago, so every run is claimable the moment the pool starts.
  const core::Instant due = core::SystemClock().Now() - std::chrono::seconds(1);
  for (int64_t i = 0; i < runCount; ++i) {
    if (auto run = runsRepo.CreateQueuedWithAttempt(bg, job->ID, due, 0); !run) {
      std::fprintf(stderr, "queue: %s\n", run.error().Message().c_str());
      return 1;
    }
  }

  core::Logger quiet([](std::string_view) {});
  runner::Service service(quiet, jobsRepo, timedRuns, nullptr, timedEvents, dir + "/run-outputs",
                          workers);
  const uint64_t commitsBefore = (*store)->Commits();
  auto start = Clock::now();
  (void)service.Start(bg);
  timedRuns.WaitAll();
  auto elapsed = Clock::now() - start;
  service.Stop(bg);
  const uint64_t commits = (*store)->Commits() - commitsBefore;

  double secs = Seconds(elapsed);
  std::printf("runs %lld\nworkers %d\nseconds %.3f\nruns_per_sec %.1f\n",
              static_cast<long long>(runCount), workers, secs, runCount / secs);
  std::printf("failures %lld\n", static_cast<long long>(timedRuns.failures()));
  std::printf("commits_per_run %.2f\n", static_cast<double>(commits) / runCount);
  // Store time is summed over the workers' calls, which queue for the one connection; divided by
  // the wall time it shows how much of the run the connection was busy or waited for.
  // A stage's calls run inside its transaction (begun by store_batch), so its commit is counted
  // in no line; the wait for the connection is in store_batch.
  std::printf(
      "store_batch_sec %.3f\nstore_claim_sec %.3f\nstore_finish_sec %.3f\nstore_events_sec "
      "%.3f\n",
      Seconds(timedRuns.batchTime()), Seconds(timedRuns.claimTime()),
      Seconds(timedRuns.finishTime()), Seconds(timedEvents.time()));
  return 0;
}
