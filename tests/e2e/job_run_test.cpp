// A shell job created over HTTP, run at once, and finished by the daemon's own workers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/daemon_process.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

std::string Body(const std::string& answer) {
  auto split = answer.find("\r\n\r\n");
  return split == std::string::npos ? "" : answer.substr(split + 4);
}

std::string RunStatus(const std::string& dbPath, const std::string& runID) {
  sqlite3* db = nullptr;
  std::string status;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT status FROM job_runs WHERE id = ?", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, runID.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return status;
}

TEST(JobRun, CreatedJobRunsNowAndSucceeds) {
  TempDir dir;
  int port = FreePort();
  DaemonProcess proc(BuiltExecutable("daemon"), {}, dir.path(),
                     {{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(proc.WaitForLog("daemon started", 30s)) << proc.Output();

  std::string created;
  for (int i = 0; i < 200; ++i) {
    created =
        HttpRequest(port, "POST", "/jobs",
                    R"({"name":"touch","type":"shell","schedule":"0 0 1 1 *","timezone":"UTC",)"
                    R"("payload":{"command":"echo hello > touched.txt"}})");
    if (!created.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(created.find(" 201 "), std::string::npos) << created;
  std::string jobID = nlohmann::json::parse(Body(created))["id"];

  std::string queued = HttpRequest(port, "POST", "/jobs/" + jobID + "/run");
  ASSERT_NE(queued.find(" 202 "), std::string::npos) << queued;
  auto run = nlohmann::json::parse(Body(queued));
  EXPECT_EQ(run["status"], "queued");
  std::string runID = run["run_id"].is_string() ? run["run_id"] : run["id"];

  std::string status;
  for (int i = 0; i < 600 && status != "success"; ++i) {
    status = RunStatus(dir.Join("var/lurvik.db"), runID);
    if (status != "success") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, "success") << proc.Output();
  EXPECT_EQ(ReadFile(dir.Join("touched.txt")), "hello\n");

  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(15s), 0) << proc.Output();
}

}  // namespace
}  // namespace lurvik::testutil
