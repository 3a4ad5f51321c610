// A runner over a real store in a temporary directory, with helpers to create jobs, queue runs,
// read runs and events back, and wait for a condition with a generous deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/awake_clock.h"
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
#include "testutil/temp_dir.h"

namespace lurvik::runner::testing {

using core::Context;

// Records every alert; answers with the configured error, if any.
class FakeNotifier : public FailureNotifier {
 public:
  core::Status NotifyTerminalFailure(const Context&, const jobs::Record& job,
                                     const runs::Record& run) override {
    std::lock_guard lk(mu_);
    calls_.push_back({job, run});
    if (failWith_) return core::Fail(*failWith_);
    return {};
  }
  void FailWith(std::string message) {
    std::lock_guard lk(mu_);
    failWith_ = std::move(message);
  }
  std::vector<std::pair<jobs::Record, runs::Record>> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<jobs::Record, runs::Record>> calls_;
  std::optional<std::string> failWith_;
};

// Lets a test change what the runner sees of a job, or hide it.
class JobsOverride : public jobs::JobRepository {
 public:
  explicit JobsOverride(jobs::JobRepository& real) : real_(real) {}
  core::Result<std::vector<jobs::ScheduleJob>> ListEnabled(const Context& ctx) override {
    return real_.ListEnabled(ctx);
  }
  core::Result<jobs::Record> GetByID(const Context& ctx, std::string_view id) override {
    if (beforeGet) beforeGet();
    if (hide) return core::Fail(core::Wrap("get job", jobs::ErrNotFound()));
    auto job = real_.GetByID(ctx, id);
    if (job && type) job->Type = *type;
    return job;
  }
  bool hide = false;
  std::optional<std::string> type;
  std::function<void()> beforeGet;  // runs at the start of every GetByID

 private:
  jobs::JobRepository& real_;
};

struct Event {
  std::string level, category, message;
  core::Json meta;
};

struct JobSpec {
  std::string command = "true";
  int64_t timeoutSec = 60;
  int64_t retryMax = 0;
  int64_t retryBackoffSec = 10;
  std::string overlapPolicy = "skip";
  bool enabled = true;
};

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = db::Store::OpenAndMigrate(Context::Background(), dir_.Join("lurvik.db"));
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    jobsRepo_ = std::make_unique<jobs::Repository>(*store_);
    jobsView_ = std::make_unique<JobsOverride>(*jobsRepo_);
    runsRepo_ = std::make_unique<runs::Repository>(*store_);
    eventsRepo_ = std::make_unique<events::Repository>(*store_);
  }
  void TearDown() override { service_.reset(); }

  Service& MakeService(int workers, bool withNotifier = true) {
    core::Logger logger(
        [this](std::string_view line) {
          std::lock_guard lk(logMu_);
          logLines_.emplace_back(line);
        },
        core::Level::kInfo);
    service_ = std::make_unique<Service>(logger.With("component", "runner"), *jobsView_, *runsRepo_,
                                         withNotifier ? &notifier_ : nullptr, *eventsRepo_,
                                         OutputDir(), workers);
    return *service_;
  }

  std::string OutputDir() const { return dir_.Join("run-outputs"); }

  jobs::Record CreateJob(const JobSpec& expr) {
    jobs::CreateInput in;
    in.Name = "job";
    in.Type = "shell";
    in.Schedule = "@hourly";
    in.Timezone = "UTC";
    in.Enabled = expr.enabled;
    in.PayloadJSON = core::Json{{"command", expr.command}}.dump();
    in.TimeoutSec = expr.timeoutSec;
    in.RetryMax = expr.retryMax;
    in.RetryBackoff = expr.retryBackoffSec;
    in.OverlapPolicy = expr.overlapPolicy;
    auto job = jobsRepo_->Create(Context::Background(), in);
    EXPECT_TRUE(job) << job.error().Message();
    return job.value_or(jobs::Record{});
  }

  // Queues a run that is already due.
  runs::Record Enqueue(const std::string& jobID, int64_t attempt = 0) {
    auto run = runsRepo_->CreateQueuedWithAttempt(
        Context::Background(), jobID, core::SystemClock().Now() - std::chrono::seconds(1), attempt);
    EXPECT_TRUE(run) << run.error().Message();
    return run.value_or(runs::Record{});
  }

  runs::Record Run(const std::string& id) {
    auto run = runsRepo_->GetByID(Context::Background(), id);
    EXPECT_TRUE(run) << run.error().Message();
    return run.value_or(runs::Record{});
  }

  std::vector<runs::Record> RunsOf(const std::string& jobID) {
    auto list = runsRepo_->ListByJob(Context::Background(), jobID);
    EXPECT_TRUE(list) << list.error().Message();
    return list.value_or(std::vector<runs::Record>{});
  }

  std::vector<Event> Events() {
    std::vector<Event> out;
    auto conn = store_->Acquire(Context::Background());
    EXPECT_TRUE(conn);
    if (!conn) return out;
    auto stmt =
        conn->Prepare("SELECT level, category, message, meta_json FROM events ORDER BY rowid");
    EXPECT_TRUE(stmt);
    while (stmt && stmt->Step().value_or(false)) {
      auto meta = stmt->OptText(3);
      out.push_back({stmt->Text(0), stmt->Text(1), stmt->Text(2),
                     meta ? core::Json::parse(*meta) : core::Json()});
    }
    return out;
  }

  // The events about run id (its "run_id" meta), as "level category message" lines.
  std::vector<std::string> EventNames(const std::string& runID) {
    std::vector<std::string> names;
    for (const auto& e : Events()) {
      if (e.meta.is_object() && e.meta.value("run_id", "") == runID) {
        names.push_back(e.level + " " + e.category + " " + e.message);
      }
    }
    return names;
  }

  std::optional<Event> FindEvent(const std::string& runID, const std::string& message) {
    for (const auto& e : Events()) {
      if (e.message == message && e.meta.value("run_id", "") == runID) return e;
    }
    return std::nullopt;
  }

  std::vector<std::string> LogLines() {
    std::lock_guard lk(logMu_);
    return logLines_;
  }

  // Polls cond until it holds or 20 s have passed; true when it held.
  static bool Eventually(const std::function<bool()>& cond,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = lurvik::core::AwakeClock::now() + limit;
    while (lurvik::core::AwakeClock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }

  bool WaitForStatus(const std::string& runID, const std::string& status) {
    return Eventually([&] { return Run(runID).Status == status; });
  }

  // Number of lines in a marker file that commands append to when they start.
  size_t MarkerLines(const std::string& name) {
    std::string text = testutil::ReadFile(dir_.Join(name));
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // A command that records its start in marker, then waits until release exists.
  std::string BlockingCommand(const std::string& marker, const std::string& release) {
    return "echo started >> " + dir_.Join(marker) + "; while [ ! -f " + dir_.Join(release) +
           " ]; do sleep 0.05; done";
  }
  void Touch(const std::string& name) { testutil::WriteFile(dir_.Join(name), ""); }

  testutil::TempDir dir_;
  std::unique_ptr<db::Store> store_;
  std::unique_ptr<jobs::Repository> jobsRepo_;
  std::unique_ptr<JobsOverride> jobsView_;
  std::unique_ptr<runs::Repository> runsRepo_;
  std::unique_ptr<events::Repository> eventsRepo_;
  FakeNotifier notifier_;
  std::mutex logMu_;
  std::vector<std::string> logLines_;
  std::unique_ptr<Service> service_;
};

}  // namespace lurvik::runner::testing
