// HTTP jobs and terminal-failure alerts as the built daemon performs them against servers on the
// loopback interface.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/awake_clock.h"
#include "e2e/daemon_process.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto until = lurvik::core::AwakeClock::now() + limit;
  while (lurvik::core::AwakeClock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class HTTPJobsAndAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = std::make_unique<DaemonProcess>(
        BuiltExecutable("daemon"), std::vector<std::string>{}, dir_.path(),
        std::map<std::string, std::string>{{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(port_)}});
    ASSERT_TRUE(proc_->WaitForLog("daemon started", 30s)) << proc_->Output();
  }
  void TearDown() override {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(15s), 0) << proc_->Output();
  }

  std::string dbPath() const { return dir_.Join("var/lurvik.db"); }

  // Creates a job over the API and returns its id; the listener may open just after the log line.
  std::string createJob(const nlohmann::json& job) {
    std::string created;
    for (int i = 0; i < 200 && created.empty(); ++i) {
      created = HttpRequest(port_, "POST", "/jobs", job.dump());
      if (created.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(created.find(" 201 "), std::string::npos) << created;
    auto body = nlohmann::json::parse(ResponseBody(created), nullptr, false);
    return body.is_object() ? body.value("id", "") : "";
  }

  void runNow(const std::string& jobID) {
    std::string queued = HttpRequest(port_, "POST", "/jobs/" + jobID + "/run");
    EXPECT_NE(queued.find(" 202 "), std::string::npos) << queued;
  }

  // (attempt, status, exit code, error) of each run of the job, by attempt.
  std::vector<std::vector<std::string>> runsOf(const std::string& jobID) {
    return QueryDB(dbPath(),
                   "SELECT id, attempt, status, exit_code, error_msg FROM job_runs "
                   "WHERE job_id = ? ORDER BY attempt",
                   {jobID});
  }

  TempDir dir_;
  int port_ = FreePort();
  std::unique_ptr<DaemonProcess> proc_;
};

TEST_F(HTTPJobsAndAlerts, RunsAnHTTPJob) {
  TestServer target([](const http::Request&) {
    http::Response res;
    res.status = 201;
    res.body = "made";
    return res;
  });
  std::string jobID = createJob({{"name", "ping"},
                                 {"type", "http"},
                                 {"schedule", "0 0 1 1 *"},
                                 {"timezone", "UTC"},
                                 {"payload",
                                  {{"method", "put"},
                                   {"url", target.URL("/things/1")},
                                   {"headers", {{"x-request-source", "lurvik"}}},
                                   {"body", "{}"}}}});
  ASSERT_FALSE(jobID.empty());
  runNow(jobID);

  ASSERT_TRUE(eventually([&] {
    auto runs = runsOf(jobID);
    return !runs.empty() && runs[0][2] == "success";
  })) << proc_->Output();
  auto run = runsOf(jobID).at(0);
  EXPECT_EQ(run[3], "201");
  auto tail = QueryDB(dbPath(), "SELECT output_tail FROM job_runs WHERE id = ?", {run[0]});
  EXPECT_EQ(tail.at(0).at(0), "201 Created\nmade");
  auto seen = target.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/things/1");
  EXPECT_EQ(seen[0].headers.Get("X-Request-Source"), "lurvik");
  EXPECT_EQ(seen[0].body, "{}");
}

TEST_F(HTTPJobsAndAlerts, AlertsOnceAfterTheLastAttempt) {
  TestServer hook([](const http::Request&) {
    http::Response res;
    res.status = 204;
    return res;
  });
  ASSERT_TRUE(ExecDB(dbPath(),
                     "INSERT INTO settings (key, value, updated_at) VALUES "
                     "('alert_webhook_url', ?, '2026-01-01T00:00:00Z')",
                     {hook.URL("/alerts")}));
  // A back-off of 0 means one second before the retry.
  std::string jobID = createJob({{"name", "flaky"},
                                 {"type", "shell"},
                                 {"schedule", "0 0 1 1 *"},
                                 {"timezone", "UTC"},
                                 {"retry_max", 1},
                                 {"retry_backoff_sec", 0},
                                 {"payload", {{"command", "echo nope; exit 3"}}}});
  ASSERT_FALSE(jobID.empty());
  runNow(jobID);

  ASSERT_TRUE(eventually([&] { return !hook.Requests().empty(); })) << proc_->Output();
  auto runs = runsOf(jobID);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0][2], "failed");
  EXPECT_EQ(runs[1][2], "failed");
  // The one alert is about the retry, the last attempt; the first failure sent none.
  auto seen = hook.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/alerts");
  auto doc = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(doc["event"], "job_terminal_failure");
  EXPECT_EQ(doc["job"]["id"], jobID);
  EXPECT_EQ(doc["run"]["id"], runs[1][0]);
  EXPECT_EQ(doc["run"]["attempt"], 1);
  EXPECT_EQ(doc["run"]["exit_code"], 3);
  EXPECT_EQ(doc["run"]["output_tail"], "nope\n");
  // The server sees the post before the daemon has its answer and logs it.
  ASSERT_TRUE(proc_->WaitForLog("terminal failure alert sent", 30s)) << proc_->Output();
  EXPECT_EQ(proc_->LogLines("terminal failure alert sent").size(), 1u);
}

}  // namespace
}  // namespace lurvik::testutil
