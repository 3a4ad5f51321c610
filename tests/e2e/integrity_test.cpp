// What survives a crash, a second daemon and a stop during start-up: the run table never keeps
// a run "running" that no process executes, and one database has one daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/daemon_process.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

// A daemon in dir with the default database var/lurvik.db.
std::unique_ptr<DaemonProcess> StartDaemon(const TempDir& dir, int port) {
  return std::make_unique<DaemonProcess>(
      BuiltExecutable("daemon"), std::vector<std::string>{}, dir.path(),
      std::map<std::string, std::string>{{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(port)}});
}

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The first column of the first row ("" when there is none).
std::string Scalar(const std::string& db, const std::string& sql) {
  auto rows = QueryDB(db, sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Three runs executing when the daemon is killed: the next daemon finds them "running", ends
// them failed as interrupted, and says so once.
TEST(Integrity, RunsExecutingAtAKillEndInterruptedAtTheNextStart) {
  TempDir dir;
  int port = FreePort();
  auto first = StartDaemon(dir, port);
  ASSERT_TRUE(first->WaitForLog("daemon started", 30s)) << first->Output();

  // Each command records its process group (the shell is its leader, and exec keeps the pid), so
  // that the test can end what the killed daemon leaves behind.
  std::string pids = dir.Join("pids.txt");
  nlohmann::json job = {{"name", "long"},
                        {"type", "shell"},
                        {"schedule", "0 0 1 1 *"},
                        {"timezone", "UTC"},
                        {"overlap_policy", "allow"},
                        {"retry_max", 2},
                        {"payload", {{"command", "echo $$ >> " + pids + "; exec sleep 30"}}}};
  std::string created = HttpRequestOnceListening(port, "POST", "/jobs", job.dump());
  ASSERT_NE(created.find(" 201 "), std::string::npos) << created;
  std::string jobID = nlohmann::json::parse(ResponseBody(created))["id"];
  for (int i = 0; i < 3; ++i) {
    std::string queued = HttpRequest(port, "POST", "/jobs/" + jobID + "/run");
    ASSERT_NE(queued.find(" 202 "), std::string::npos) << queued;
  }
  ASSERT_TRUE(Eventually([&] { return Lines(ReadFile(pids)).size() == 3; })) << first->Output();
  std::string db = dir.Join("var/lurvik.db");
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM job_runs WHERE status = 'running'"), "3");

  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(15s), 128 + SIGKILL);
  for (const std::string& pid : Lines(ReadFile(pids))) ::kill(-std::stoi(pid), SIGKILL);

  port = FreePort();
  auto second = StartDaemon(dir, port);
  ASSERT_TRUE(second->WaitForLog("daemon started", 30s)) << second->Output();
  auto warned = second->LogLines("interrupted runs marked failed");
  ASSERT_EQ(warned.size(), 1u) << second->Output();
  EXPECT_EQ(nlohmann::json::parse(warned[0])["count"], 3);

  std::string listed = HttpRequestOnceListening(port, "GET", "/jobs/" + jobID + "/runs");
  auto runs = nlohmann::json::parse(ResponseBody(listed))["runs"];
  ASSERT_TRUE(runs.is_array()) << listed;
  ASSERT_EQ(runs.size(), 3u) << listed;  // no retries
  for (const auto& run : runs) {
    EXPECT_EQ(run["status"], "failed") << run;
    EXPECT_EQ(run["error_msg"], "run_interrupted") << run;
    EXPECT_GE(run["duration_ms"].get<int64_t>(), 0) << run;
  }
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(15s), 0) << second->Output();
}

// A second daemon on the same database gives up at once, naming the database and the holder;
// the first goes on serving undisturbed.
TEST(Integrity, SecondDaemonOnTheSameDatabaseExitsAndTheFirstKeepsServing) {
  TempDir dir;
  int port = FreePort();
  auto first = StartDaemon(dir, port);
  ASSERT_TRUE(first->WaitForLog("daemon started", 30s)) << first->Output();

  auto second = StartDaemon(dir, FreePort());
  EXPECT_EQ(second->Wait(30s), 1);
  auto failed = second->LogLines("daemon stopped with error");
  ASSERT_EQ(failed.size(), 1u) << second->Output();
  EXPECT_EQ(nlohmann::json::parse(failed[0])["error"],
            "database var/lurvik.db is in use by another daemon (pid " +
                std::to_string(first->Pid()) + ")");
  EXPECT_TRUE(second->LogLines("daemon started").empty());

  std::string health = HttpRequestOnceListening(port, "GET", "/health");
  EXPECT_NE(health.find(" 200 "), std::string::npos) << health;
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(15s), 0) << first->Output();
}

// SIGTERM while the daemon is still assembling or starting: the stop waits for a consistent
// point, the process exits 0, the runs an earlier process left running are finished, and no run
// is left running. The signal goes out once the daemon holds its database (its pid is in the
// lock file), at a few different moments after that.
TEST(Integrity, SigtermDuringStartUpExitsCleanly) {
  TempDir dir;
  std::string db = dir.Join("var/lurvik.db");
  {
    int port = FreePort();
    auto first = StartDaemon(dir, port);
    ASSERT_TRUE(first->WaitForLog("daemon started", 30s)) << first->Output();
    std::string created = HttpRequestOnceListening(
        port, "POST", "/jobs",
        R"({"name":"s","type":"shell","schedule":"0 0 1 1 *","timezone":"UTC",)"
        R"("overlap_policy":"allow","payload":{"command":"sleep 0.2"}})");
    ASSERT_NE(created.find(" 201 "), std::string::npos) << created;
    first->Signal(SIGTERM);
    ASSERT_EQ(first->Wait(15s), 0) << first->Output();
  }

  for (auto delay : {0ms, 5ms, 20ms, 60ms}) {
    // Runs left "running" by a crash, and runs due at once for a runner that must not outlive
    // the stop.
    std::string leftRuns =
        "INSERT INTO job_runs (id, job_id, scheduled_at, started_at, status, attempt, "
        "created_at, updated_at) SELECT 'run_' || s.status || '_' || n.n, j.id, "
        "'2026-01-01T00:00:00Z', s.started, s.status, 0, '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z' FROM jobs j, (SELECT 1 AS n UNION SELECT 2 UNION SELECT 3) n, "
        "(SELECT 'running' AS status, '2026-01-01T00:00:01Z' AS started UNION SELECT 'queued', "
        "NULL) s";
    ASSERT_TRUE(ExecDB(db, "DELETE FROM job_runs"));
    ASSERT_TRUE(ExecDB(db, leftRuns));
    ASSERT_EQ(Scalar(db, "SELECT count(*) FROM job_runs WHERE status = 'running'"), "3");

    auto proc = StartDaemon(dir, FreePort());
    std::string lockFile = db + ".lock";
    ASSERT_TRUE(Eventually([&] {
      return ReadFile(lockFile) == std::to_string(proc->Pid()) + "\n";
    })) << proc->Output();
    std::this_thread::sleep_for(delay);
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(15s), 0) << delay.count() << "ms\n" << proc->Output();
    EXPECT_TRUE(proc->LogLines("daemon stopped with error").empty()) << proc->Output();
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM job_runs WHERE status = 'running'"), "0")
        << delay.count() << "ms";
    EXPECT_EQ(Scalar(db,
                     "SELECT count(*) FROM job_runs WHERE error_msg = "
                     "'run_interrupted'"),
              "3")
        << delay.count() << "ms";
  }
}

}  // namespace
}  // namespace lurvik::testutil
