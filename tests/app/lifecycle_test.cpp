#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/json.h"
#include "testutil/temp_dir.h"

namespace lurvik::app {
namespace {

using core::Context;
using namespace std::chrono_literals;

class AppLifecycleTest : public ::testing::Test {
 protected:
  config::Config Config() const {
    config::Config cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.DataDir = dir_.path();
    cfg.DBPath = dir_.Join("data/lurvik.db");
    cfg.UIDistDir = dir_.Join("no-ui");
    return cfg;
  }

  core::Logger Logger() {
    return core::Logger(
        [this](std::string_view line) {
          std::lock_guard lk(logMu_);
          logLines_.emplace_back(line);
        },
        core::Level::kInfo);
  }

  std::vector<std::string> LogMessages() {
    std::lock_guard lk(logMu_);
    std::vector<std::string> out;
    for (const auto& line : logLines_) out.push_back(core::Json::parse(line)["msg"]);
    return out;
  }

  // Runs one statement on the database file while no App holds it.
  std::string Query(const std::string& sql) {
    ::mkdir(dir_.Join("data").c_str(), 0755);
    auto store = db::Store::OpenAndMigrate(Context::Background(), Config().DBPath);
    EXPECT_TRUE(store) << store.error().Message();
    if (!store) return "";
    auto conn = (*store)->Acquire(Context::Background());
    auto stmt = conn->Prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().Message();
    std::string out;
    while (stmt && stmt->Step().value_or(false)) {
      if (!out.empty()) out += ",";
      out += stmt->IsNull(0) ? "NULL" : stmt->Text(0);
    }
    return out;
  }

  // A job and one run of it in the given state, due an hour ago.
  void InsertRun(const std::string& id, const std::string& status, const std::string& startedAt) {
    Query(
        "INSERT OR IGNORE INTO jobs (id, name, type, schedule, timezone, enabled, payload_json, "
        "timeout_sec, retry_max, retry_backoff_sec, overlap_policy, created_at, updated_at) "
        "VALUES ('job_a', 'n', 'shell', '@yearly', 'UTC', 1, '{\"command\":\"true\"}', 60, 3, "
        "0, 'allow', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z') RETURNING id");
    Query(
        "INSERT INTO job_runs (id, job_id, scheduled_at, started_at, status, attempt, "
        "created_at, updated_at) VALUES ('" +
        id + "', 'job_a', '2026-01-01T00:00:00Z', " + startedAt + ", '" + status +
        "', 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z') RETURNING id");
  }

  testutil::TempDir dir_;
  std::mutex logMu_;
  std::vector<std::string> logLines_;
};

TEST_F(AppLifecycleTest, OneAppPerDatabase) {
  auto first = App::New(Config(), Logger());
  ASSERT_TRUE(first) << first.error().Message();

  auto second = App::New(Config(), Logger());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "database " + Config().DBPath +
                                          " is in use by another daemon (pid " +
                                          std::to_string(::getpid()) + ")");

  // Another database beside it is free, and the first one is once its App is gone.
  config::Config other = Config();
  other.DBPath = dir_.Join("data/other.db");
  EXPECT_TRUE(App::New(other, Logger()));
  first->reset();
  EXPECT_TRUE(App::New(Config(), Logger()));
}

TEST_F(AppLifecycleTest, WorkerCountAboveTheCeilingIsRefusedBeforeAnythingIsCreated) {
  config::Config cfg = Config();
  cfg.RunnerConcurrency = config::maxRunnerConcurrency + 1;
  auto app = App::New(cfg, Logger());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Message(), "LURVIK_RUNNER_CONCURRENCY 1025 is above the maximum of 1024");
  EXPECT_NE(::access(dir_.Join("data").c_str(), F_OK), 0);
}

TEST_F(AppLifecycleTest, AssemblyFinishesRunsAnEarlierProcessLeftRunning) {
  InsertRun("run_running", "running", "'2026-01-01T00:00:01Z'");
  InsertRun("run_queued", "queued", "NULL");
  {
    auto app = App::New(Config(), Logger());
    ASSERT_TRUE(app) << app.error().Message();
  }
  EXPECT_EQ(Query("SELECT status || ' ' || error_msg FROM job_runs WHERE id = 'run_running'"),
            "failed run_interrupted");
  EXPECT_EQ(Query("SELECT status FROM job_runs WHERE id = 'run_queued'"), "queued");
  EXPECT_EQ(Query("SELECT count(*) FROM job_runs"), "2");  // no retry despite retry_max 3
  EXPECT_EQ(Query("SELECT message FROM events"), "run_finished");
  auto msgs = LogMessages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "interrupted runs marked failed"), 1);
}

// A stop that comes before Run starts nothing: Run returns at once, without the "daemon started"
// line, and the due run stays queued because no runner ever ran.
TEST_F(AppLifecycleTest, StopBeforeRunStartsNothing) {
  InsertRun("run_due", "queued", "NULL");
  auto app = App::New(Config(), Logger());
  ASSERT_TRUE(app) << app.error().Message();
  {
    auto [budget, release] = core::WithTimeout(Context::Background(), 10s);
    auto stopped = (*app)->Shutdown(budget);
    EXPECT_TRUE(stopped) << stopped.error().Message();
  }
  auto ran = (*app)->Run();
  EXPECT_TRUE(ran) << ran.error().Message();
  app->reset();
  auto msgs = LogMessages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "daemon started"), 0);
  EXPECT_EQ(Query("SELECT status FROM job_runs WHERE id = 'run_due'"), "queued");
}

// Run and Shutdown racing from two threads, as a signal during start-up makes them: wherever the
// stop lands, both succeed (the store closes), and no run is left running.
TEST_F(AppLifecycleTest, StopDuringStartUpIsCleanWhereverItLands) {
  for (int i = 0; i < 10; ++i) {
    InsertRun("run_" + std::to_string(i), "queued", "NULL");
    auto app = App::New(Config(), Logger());
    ASSERT_TRUE(app) << app.error().Message();
    core::Status ran;
    std::thread runTask([&] { ran = (*app)->Run(); });
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    auto [budget, release] = core::WithTimeout(Context::Background(), 10s);
    auto stopped = (*app)->Shutdown(budget);
    runTask.join();
    EXPECT_TRUE(stopped) << i << ": " << stopped.error().Message();
    EXPECT_TRUE(ran) << i << ": " << ran.error().Message();
    app->reset();
    EXPECT_EQ(Query("SELECT count(*) FROM job_runs WHERE status = 'running'"), "0") << i;
  }
}

}  // namespace
}  // namespace lurvik::app
