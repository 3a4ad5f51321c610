// A shell job created over HTTP, run at once, and finished by the daemon's own workers.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/daemon_process.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

std::string RunStatus(const std::string& dbPath, const std::string& runID) {
  auto rows = QueryDB(dbPath, "SELECT status FROM job_runs WHERE id = ?", {runID});
  return rows.empty() ? "" : rows[0][0];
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
  std::string jobID = nlohmann::json::parse(ResponseBody(created))["id"];

  std::string queued = HttpRequest(port, "POST", "/jobs/" + jobID + "/run");
  ASSERT_NE(queued.find(" 202 "), std::string::npos) << queued;
  auto run = nlohmann::json::parse(ResponseBody(queued));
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
