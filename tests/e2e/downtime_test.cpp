// Downtime as a user lives it: a daemon stopped with per-minute jobs replays the minutes it
// missed at its next start, and a new daemon's first maintenance cycle records itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/rowtime.h"
#include "e2e/daemon_process.h"
#include "testutil/instant.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

// The first column of every row of sql on the database file (the daemon is stopped).
std::vector<std::string> Query(const std::string& dbPath, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << dbPath;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    auto text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::string Setting(const std::string& dbPath, const std::string& key) {
  auto v = Query(dbPath, "SELECT value FROM settings WHERE key = '" + key + "'");
  return v.empty() ? "" : v.front();
}

struct Daemon {
  explicit Daemon(const TempDir& dir)
      : port(FreePort()),
        proc(BuiltExecutable("daemon"), {}, dir.path(),
             {{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(port)}}) {
    if (!proc.WaitForLog("daemon started", 30s)) ADD_FAILURE() << proc.Output();
  }
  // Sends the request until the server answers (it listens just after "daemon started").
  std::string Request(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    std::string answer;
    for (int i = 0; i < 200 && answer.empty(); ++i) {
      answer = HttpRequest(port, method, path, body);
      if (answer.empty()) std::this_thread::sleep_for(50ms);
    }
    return answer;
  }
  void Stop() {
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.Wait(15s), 0) << proc.Output();
  }
  int port;
  DaemonProcess proc;
};

TEST(Downtime, RestartQueuesExactlyTheMinutesMissed) {
  TempDir dir;
  const std::string dbPath = dir.Join("var/lurvik.db");
  std::vector<std::string> jobIDs;
  {
    Daemon d(dir);
    for (const char* name : {"a", "b"}) {
      std::string created =
          d.Request("POST", "/jobs",
                    std::string(R"({"name":")") + name +
                        R"(","type":"shell","schedule":"* * * * *","timezone":"Europe/Berlin",)"
                        R"("payload":{"command":"true"}})");
      ASSERT_NE(created.find(" 201 "), std::string::npos) << created;
      jobIDs.push_back(nlohmann::json::parse(created.substr(created.find("\r\n\r\n") + 4))["id"]
                           .get<std::string>());
    }
    d.Stop();
  }

  // Runs the first daemon queued live would stand for the minutes they were queued in.
  Query(dbPath, "DELETE FROM job_runs");
  const std::string stoppedAt = Setting(dbPath, "scheduler_heartbeat_at");
  const core::Instant windowStart = At(stoppedAt) - 1h;
  Query(dbPath, "UPDATE settings SET value = '" + core::FormatRowTime(windowStart) +
                    "' WHERE key = 'scheduler_heartbeat_at'");
  {
    Daemon d(dir);
    d.Stop();
  }

  EXPECT_EQ(Setting(dbPath, "catchup_window_start_at"), core::FormatRowTime(windowStart));
  const core::Instant windowEnd = At(Setting(dbPath, "catchup_window_end_at"));
  std::set<std::string> minutes;
  for (auto t = std::chrono::ceil<std::chrono::minutes>(windowStart + 1ns); t <= windowEnd;
       t += 1min) {
    minutes.insert(core::FormatRowTime(t));
  }
  ASSERT_GE(minutes.size(), 60u);
  for (const std::string& job : jobIDs) {
    // Runs the second daemon queued live carry the instant their tick was handled, with its
    // fraction; only the catch-up queues whole minutes.
    std::set<std::string> replayed;
    for (const std::string& at :
         Query(dbPath, "SELECT scheduled_at FROM job_runs WHERE job_id = '" + job +
                           "' AND scheduled_at LIKE '%:00Z'")) {
      replayed.insert(at);
    }
    EXPECT_EQ(replayed, minutes) << job;
  }
  EXPECT_EQ(Setting(dbPath, "catchup_jobs_scanned"), "2");
  EXPECT_EQ(Setting(dbPath, "catchup_runs_enqueued"), std::to_string(2 * minutes.size()));
  EXPECT_EQ(Setting(dbPath, "catchup_skipped_existing"), "0");
  EXPECT_EQ(
      Query(dbPath, "SELECT COUNT(*) FROM events WHERE message = 'startup_catchup_completed'"),
      std::vector<std::string>{"1"});
}

TEST(Downtime, FirstMaintenanceCycleRecordsItself) {
  TempDir dir;
  Daemon d(dir);
  // A new database: the first cycle purges and vacuums.
  ASSERT_TRUE(d.proc.WaitForLog("maintenance vacuum completed", 30s)) << d.proc.Output();
  std::string health = d.Request("GET", "/health");
  EXPECT_NE(health.find(R"("maintenance":{"running":true})"), std::string::npos) << health;
  d.Stop();

  const std::string dbPath = dir.Join("var/lurvik.db");
  const std::string lastRun = Setting(dbPath, "maintenance_last_run_at");
  EXPECT_FALSE(lastRun.empty());
  EXPECT_EQ(Setting(dbPath, "maintenance_last_vacuum_at"), lastRun);
  auto line = nlohmann::json::parse(d.proc.LogLines("maintenance cycle completed").at(0));
  EXPECT_EQ(line["component"], "maintenance");
  EXPECT_EQ(line["nightly"], true);
}

}  // namespace
}  // namespace lurvik::testutil
