// A daemon that could not run for a while, as after a machine's sleep, on the built daemon: it is
// stopped with SIGSTOP for longer than a running job's time-out, then continued. The machine stayed
// awake, so the pause counts towards the time-out: the run ends as timed out as soon as the daemon
// runs again. A schedule whose activations passed meanwhile fires once, not once per missed one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/rowtime.h"
#include "e2e/daemon_process.h"
#include "testutil/instant.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

std::string CreateJob(int port, nlohmann::json job) {
  job["type"] = "shell";
  job["timezone"] = "UTC";
  std::string created = HttpRequestOnceListening(port, "POST", "/jobs", job.dump());
  EXPECT_NE(created.find(" 201 "), std::string::npos) << created;
  if (created.find(" 201 ") == std::string::npos) return "";
  return nlohmann::json::parse(ResponseBody(created))["id"];
}

// Polls the database every 100 ms until the query's first column of its first row is want.
bool WaitForValue(const std::string& db, const std::string& sql,
                  const std::vector<std::string>& params, const std::string& want,
                  std::chrono::seconds limit) {
  auto until = std::chrono::system_clock::now() + limit;
  while (std::chrono::system_clock::now() < until) {
    auto rows = QueryDB(db, sql, params);
    if (!rows.empty() && !rows[0].empty() && rows[0][0] == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(SleepWake, APauseLongerThanATimeOutEndsTheRunAndFiresAMissedScheduleOnce) {
  TempDir dir;
  const std::string db = dir.Join("var/lurvik.db");
  int port = FreePort();
  DaemonProcess daemon(BuiltExecutable("daemon"), {}, dir.path(),
                       {{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(daemon.WaitForLog("daemon started", 30s)) << daemon.Output();

  const std::string longJob = CreateJob(port, {{"name", "long"},
                                               {"schedule", "0 0 1 1 *"},
                                               {"timeout_sec", 2},
                                               {"payload", {{"command", "sleep 60"}}}});
  const std::string ticker = CreateJob(
      port, {{"name", "ticker"}, {"schedule", "@every 5s"}, {"payload", {{"command", "true"}}}});
  ASSERT_FALSE(longJob.empty());
  ASSERT_FALSE(ticker.empty());
  std::string queued = HttpRequest(port, "POST", "/jobs/" + longJob + "/run");
  ASSERT_NE(queued.find(" 202 "), std::string::npos) << queued;
  const std::string running = "SELECT status FROM job_runs WHERE job_id = ?";
  ASSERT_TRUE(WaitForValue(db, running, {longJob}, "running", 30s)) << daemon.Output();

  // The pause is what is tested here: 7 s, well past the 2 s time-out and one ticker activation.
  daemon.Signal(SIGSTOP);
  const auto stoppedAt = std::chrono::system_clock::now();
  std::this_thread::sleep_for(7s);
  // Read before the signal: the daemon may handle a tick before this thread runs again.
  const auto continuedAt = std::chrono::system_clock::now();
  daemon.Signal(SIGCONT);

  ASSERT_TRUE(WaitForValue(db, running, {longJob}, "timed_out", 20s)) << daemon.Output();
  auto ended = QueryDB(db, "SELECT duration_ms FROM job_runs WHERE job_id = ?", {longJob});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_GE(std::stoll(ended[0][0]), 7000) << "the pause did not count towards the time-out";

  // The ticker fires after the pause; its activations are never closer than the pause could
  // explain by replaying the missed ones one by one.
  const std::string after = core::FormatRowTime(continuedAt);
  ASSERT_TRUE(WaitForValue(db,
                           "SELECT count(*) > 0 FROM job_runs WHERE job_id = ? AND "
                           "scheduled_at >= ?",
                           {ticker, after}, "1", 20s))
      << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(30s), 0) << daemon.Output();

  auto rows = QueryDB(db,
                      "SELECT scheduled_at FROM job_runs WHERE job_id = ? AND attempt = 0 "
                      "ORDER BY scheduled_at",
                      {ticker});
  ASSERT_GE(rows.size(), 1u);
  int spanned = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    auto gap = At(rows[i][0]) - At(rows[i - 1][0]);
    EXPECT_GE(gap, 2s) << rows[i - 1][0] << " and " << rows[i][0];
    if (At(rows[i - 1][0]) <= stoppedAt && At(rows[i][0]) >= continuedAt) ++spanned;
  }
  int during = 0;
  for (const auto& r : rows) {
    if (At(r[0]) > stoppedAt + 500ms && At(r[0]) < continuedAt) ++during;
  }
  EXPECT_EQ(during, 0) << "a run was queued while the daemon was stopped, between "
                       << core::FormatRowTime(stoppedAt) << " and " << after << ": "
                       << QueryDB(db,
                                  "SELECT group_concat(scheduled_at || ' ' || created_at, ', ') "
                                  "FROM job_runs WHERE job_id = ?",
                                  {ticker})[0][0];
  EXPECT_LE(spanned, 1);
}

}  // namespace
}  // namespace lurvik::testutil
