// Alert rules as the built daemon applies them against a webhook on the loopback interface: the
// defaults, the failure threshold, once per streak, recovery, and late and hung runs. One worker,
// so that runs (and their alerts) follow each other in the order they were asked for.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/daemon_process.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class AlertRules : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = std::make_unique<DaemonProcess>(
        BuiltExecutable("daemon"), std::vector<std::string>{}, dir_.path(),
        std::map<std::string, std::string>{{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                           {"LURVIK_RUNNER_CONCURRENCY", "1"}});
    ASSERT_TRUE(proc_->WaitForLog("daemon started", 30s)) << proc_->Output();
    std::string put =
        HttpRequestOnceListening(port_, "PUT", "/settings/alerts",
                                 nlohmann::json{{"alert_webhook_url", hook_.URL("/hook")}}.dump());
    ASSERT_NE(put.find(" 200 "), std::string::npos) << put;
  }
  void TearDown() override {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(15s), 0) << proc_->Output();
  }

  std::string dbPath() const { return dir_.Join("var/lurvik.db"); }

  void putRules(const nlohmann::json& rules) {
    std::string res = HttpRequest(port_, "PUT", "/settings/alert-rules", rules.dump());
    ASSERT_NE(res.find(" 200 "), std::string::npos) << res;
  }

  std::string createJob(const std::string& name, const std::string& command) {
    std::string created = HttpRequest(port_, "POST", "/jobs",
                                      nlohmann::json{{"name", name},
                                                     {"type", "shell"},
                                                     {"schedule", "0 0 1 1 *"},
                                                     {"timezone", "UTC"},
                                                     {"payload", {{"command", command}}}}
                                          .dump());
    EXPECT_NE(created.find(" 201 "), std::string::npos) << created;
    auto body = nlohmann::json::parse(ResponseBody(created), nullptr, false);
    return body.is_object() ? body.value("id", "") : "";
  }

  // Queues a run of the job and gives its id.
  std::string runNow(const std::string& jobID) {
    std::string queued = HttpRequest(port_, "POST", "/jobs/" + jobID + "/run");
    EXPECT_NE(queued.find(" 202 "), std::string::npos) << queued;
    auto body = nlohmann::json::parse(ResponseBody(queued), nullptr, false);
    return body.is_object() ? body.value("run_id", "") : "";
  }
  std::string statusOf(const std::string& runID) {
    auto rows = QueryDB(dbPath(), "SELECT status FROM job_runs WHERE id = ?", {runID});
    return rows.empty() ? "" : rows[0][0];
  }
  // Runs the job once and waits for it to end; the command fails while the marker file exists.
  std::string runToEnd(const std::string& jobID, bool failing) {
    if (failing) {
      WriteFile(marker_, "");
    } else {
      std::remove(marker_.c_str());
    }
    std::string id = runNow(jobID);
    EXPECT_TRUE(eventually([&] {
      std::string s = statusOf(id);
      return s == "failed" || s == "success";
    })) << proc_->Output();
    return id;
  }

  // (event, run id) of every document received so far.
  std::vector<std::pair<std::string, std::string>> received() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& req : hook_.Requests()) {
      auto doc = nlohmann::json::parse(req.body, nullptr, false);
      if (!doc.is_object()) continue;
      out.emplace_back(doc["event"], doc["run"]["id"]);
    }
    return out;
  }
  bool receivedExactly(const std::vector<std::pair<std::string, std::string>>& want) {
    return eventually([&] { return received().size() >= want.size(); }) && received() == want;
  }

  TempDir dir_;
  std::string marker_ = dir_.Join("fail");
  int port_ = FreePort();
  TestServer hook_{[](const http::Request&) {
    http::Response res;
    res.status = 204;
    return res;
  }};
  std::unique_ptr<DaemonProcess> proc_;
};

TEST_F(AlertRules, DefaultsThresholdOncePerStreakAndRecovery) {
  std::string job = createJob("flaky", "[ ! -e '" + marker_ + "' ]");
  ASSERT_FALSE(job.empty());
  using Docs = std::vector<std::pair<std::string, std::string>>;
  Docs want;

  // The defaults: every terminal failure alerts, with the events it always had; a success
  // afterwards is no news.
  std::string first = runToEnd(job, true);
  want.push_back({"job_terminal_failure", first});
  ASSERT_TRUE(receivedExactly(want)) << proc_->Output();
  ASSERT_TRUE(eventually([&] {
    return !QueryDB(dbPath(), "SELECT 1 FROM events WHERE message = 'terminal_failure_alert_sent'")
                .empty();
  }));
  auto events = QueryDB(
      dbPath(), "SELECT category, message, meta_json FROM events WHERE category = 'alerts'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][2], R"({"job_id":")" + job + R"(","run_id":")" + first + R"("})");
  runToEnd(job, false);

  // From the third failure of a streak on.
  putRules({{"alert_after_failures", 3}, {"alert_on_recovery", true}});
  std::vector<std::string> failed;
  for (int i = 0; i < 4; ++i) failed.push_back(runToEnd(job, true));
  want.push_back({"job_terminal_failure", failed[2]});
  want.push_back({"job_terminal_failure", failed[3]});
  ASSERT_TRUE(receivedExactly(want)) << proc_->Output();
  std::string fixed = runToEnd(job, false);
  want.push_back({"job_recovered", fixed});
  ASSERT_TRUE(receivedExactly(want)) << proc_->Output();

  // Once per streak: only the third, until a success.
  putRules(
      {{"alert_after_failures", 3}, {"alert_once_per_streak", true}, {"alert_on_recovery", true}});
  failed.clear();
  for (int i = 0; i < 4; ++i) failed.push_back(runToEnd(job, true));
  fixed = runToEnd(job, false);
  want.push_back({"job_terminal_failure", failed[2]});
  want.push_back({"job_recovered", fixed});
  ASSERT_TRUE(receivedExactly(want)) << proc_->Output();

  // A streak that never alerted ends without a recovery: the next document is the next alert.
  runToEnd(job, true);
  runToEnd(job, false);
  putRules({{"alert_on_recovery", true}});
  std::string last = runToEnd(job, true);
  want.push_back({"job_terminal_failure", last});
  ASSERT_TRUE(receivedExactly(want)) << proc_->Output();

  // The server sees the last post before the daemon records it.
  std::vector<std::string> messages;
  ASSERT_TRUE(eventually([&] {
    messages.clear();
    for (const auto& row :
         QueryDB(dbPath(), "SELECT message FROM events WHERE category = 'alerts'")) {
      messages.push_back(row[0]);
    }
    return messages.size() >= 7;
  }));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "job_recovered_alert_sent"), 2);
  // A failure the rules held back writes no alert event: one per document sent.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "terminal_failure_alert_sent"), 5);
  EXPECT_EQ(messages.size(), 7u);
}

TEST_F(AlertRules, LateAndHungRunsAlertOnceEach) {
  putRules({{"alert_late_after_sec", 1}, {"alert_overrun_after_sec", 3}});
  std::string slow = createJob("slow", "sleep 120");
  std::string quick = createJob("quick", "true");
  std::string hung = runNow(slow);
  ASSERT_TRUE(eventually([&] { return statusOf(hung) == "running"; })) << proc_->Output();
  // The one worker is busy: this run waits in the queue.
  std::string waiting = runNow(quick);

  ASSERT_TRUE(eventually([&] { return received().size() >= 2; })) << proc_->Output();
  auto docs = received();
  std::sort(docs.begin(), docs.end());
  EXPECT_EQ(docs, (std::vector<std::pair<std::string, std::string>>{{"run_late", waiting},
                                                                    {"run_overrun", hung}}));

  // Once the hung run is cancelled, the waiting one runs; each had its one alert.
  std::string cancelled = HttpRequest(port_, "POST", "/jobs/" + slow + "/cancel-running");
  ASSERT_NE(cancelled.find(" 200 "), std::string::npos) << cancelled;
  ASSERT_TRUE(eventually([&] { return statusOf(waiting) == "success"; })) << proc_->Output();
  EXPECT_EQ(QueryDB(dbPath(), "SELECT kind FROM alert_run_marks ORDER BY kind"),
            (std::vector<std::vector<std::string>>{{"run_late"}, {"run_overrun"}}));
  EXPECT_EQ(received().size(), 2u);
}

}  // namespace
}  // namespace lurvik::testutil
