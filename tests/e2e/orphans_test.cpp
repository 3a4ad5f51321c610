// A daemon killed while its commands run: the next start ends those commands, and nothing else,
// and finishes their runs as interrupted with their output files named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/awake_clock.h"
#include "core/process_info.h"
#include "e2e/daemon_process.h"
#include "testutil/process_group.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

// Polls cond until it holds or limit has passed; true when it held.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  for (auto until = lurvik::core::AwakeClock::now() + limit;
       lurvik::core::AwakeClock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return cond();
}

struct Daemon {
  explicit Daemon(const TempDir& dir)
      : port(FreePort()),
        proc(BuiltExecutable("daemon"), {}, dir.path(),
             {{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(port)}}) {}
  std::string Request(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return HttpRequestOnceListening(port, method, path, body);
  }
  // Creates a shell job with command and runs it now; the run's id, or "" on failure.
  std::string RunNow(const std::string& command) {
    nlohmann::json job = {{"name", "sleeper"},       {"type", "shell"},
                          {"schedule", "0 0 1 1 *"}, {"timezone", "UTC"},
                          {"timeout_sec", 3600},     {"payload", {{"command", command}}}};
    std::string created = Request("POST", "/jobs", job.dump());
    EXPECT_NE(created.find(" 201 "), std::string::npos) << created;
    auto body = nlohmann::json::parse(ResponseBody(created), nullptr, false);
    if (!body.is_object() || !body["id"].is_string()) return "";
    std::string queued = Request("POST", "/jobs/" + body["id"].get<std::string>() + "/run");
    EXPECT_NE(queued.find(" 202 "), std::string::npos) << queued;
    auto run = nlohmann::json::parse(ResponseBody(queued), nullptr, false);
    if (!run.is_object()) return "";
    return run.value("run_id", run.value("id", ""));
  }
  int port;
  DaemonProcess proc;
};

// Status, error, output path of a run, as one line.
std::string Outcome(const std::string& dbPath, const std::string& runID) {
  auto rows =
      QueryDB(dbPath, "SELECT status, error_msg, output_path FROM job_runs WHERE id = ?", {runID});
  return rows.empty() ? "" : rows[0][0] + " " + rows[0][1] + " " + rows[0][2];
}

std::vector<pid_t> Pids(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream in(ReadFile(path));
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Whether anything of the command whose shell was pid still runs: the shell itself, or anything
// in its process group. A process that ended but was not reaped does not run.
bool Runs(pid_t pid) {
  auto shell = core::ReadProcessStatus(pid);
  if (!shell || (*shell && !(*shell)->zombie)) return true;
  return core::ProcessGroupAlive(pid);
}

// Starts count shell jobs that write their pid to pidsFile and sleep, waits until each has
// written it and the daemon has recorded its group, and kills the daemon with SIGKILL; the run
// ids.
std::vector<std::string> RunAndKill(const TempDir& dir, const std::string& pidsFile, int count) {
  std::vector<std::string> runIDs;
  Daemon d(dir);
  EXPECT_TRUE(d.proc.WaitForLog("daemon started", 30s)) << d.proc.Output();
  for (int i = 0; i < count; ++i) {
    runIDs.push_back(d.RunNow("echo $$ >> " + pidsFile + "; sleep 300"));
  }
  auto started = [&] {
    for (const std::string& runID : runIDs) {
      std::string record = dir.Join("var/run-outputs/" + runID + ".pgid");
      if (::access(record.c_str(), F_OK) != 0) return false;
    }
    return Pids(pidsFile).size() == runIDs.size();
  };
  EXPECT_TRUE(Eventually(started, 30s)) << d.proc.Output();
  d.proc.Signal(SIGKILL);
  EXPECT_TRUE(d.proc.Wait(10s));
  return runIDs;
}

TEST(Orphans, AKilledDaemonsCommandsAreEndedAtTheNextStart) {
  TempDir dir;
  const std::string pidsFile = dir.Join("pids");
  const std::string dbPath = dir.Join("var/lurvik.db");
  std::vector<std::string> runIDs = RunAndKill(dir, pidsFile, 3);
  std::vector<pid_t> shells = Pids(pidsFile);
  ASSERT_EQ(shells.size(), 3u);
  // Whatever fails below, the test leaves no command running.
  struct EndLeftovers {
    ~EndLeftovers() {
      for (pid_t pid : pids) {
        if (core::ProcessGroupAlive(pid)) ::kill(-pid, SIGKILL);
      }
    }
    std::vector<pid_t> pids;
  } leftovers{shells};
  for (pid_t pid : shells) ASSERT_TRUE(Runs(pid)) << pid << " did not outlive the daemon";

  Daemon again(dir);
  // The start ends them before it serves; 5 s is a bound that only a hang or a miss exceeds.
  EXPECT_TRUE(Eventually(
      [&] {
        for (pid_t pid : shells) {
          if (Runs(pid)) return false;
        }
        return true;
      },
      5s));
  ASSERT_TRUE(again.proc.WaitForLog("daemon started", 30s)) << again.proc.Output();
  auto ended = again.proc.LogLines("orphaned commands ended");
  ASSERT_EQ(ended.size(), 1u) << again.proc.Output();
  EXPECT_EQ(nlohmann::json::parse(ended[0])["count"], 3);
  for (const std::string& runID : runIDs) {
    // Named as the runner names a failed run's output: under the configured (relative) path.
    const std::string output = "var/run-outputs/" + runID + ".log";
    EXPECT_EQ(Outcome(dbPath, runID), "failed run_interrupted " + output);
    EXPECT_EQ(::access(dir.Join(output).c_str(), F_OK), 0) << output;
    const std::string record = dir.Join("var/run-outputs/" + runID + ".pgid");
    EXPECT_NE(::access(record.c_str(), F_OK), 0) << record;
  }
  again.proc.Signal(SIGTERM);
  EXPECT_EQ(again.proc.Wait(15s), 0) << again.proc.Output();
}

// A record whose pid now names an unrelated process, one started after the shell, as a reused
// pid would: the process and its group are left alone, and the run still ends interrupted.
TEST(Orphans, ARecordNamingAnUnrelatedProcessIsNotSignalled) {
  TempDir dir;
  const std::string pidsFile = dir.Join("pids");
  const std::string dbPath = dir.Join("var/lurvik.db");
  std::vector<std::string> runIDs = RunAndKill(dir, pidsFile, 1);
  std::vector<pid_t> shells = Pids(pidsFile);
  ASSERT_EQ(shells.size(), 1u);
  ASSERT_EQ(runIDs.size(), 1u);
  const pid_t shell = shells[0];
  // The record will name another process, so the shell's own group is the test's to end.
  ::kill(-shell, SIGKILL);

  // The test's own child, ended and reaped by the test whatever happens.
  struct Unrelated {
    ~Unrelated() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    pid_t pid;
  } child{SpawnGroupLeader({"/bin/sleep", "300"})};
  const pid_t unrelated = child.pid;
  ASSERT_GT(unrelated, 0);
  const std::string record = dir.Join("var/run-outputs/" + runIDs[0] + ".pgid");
  std::string text = ReadFile(record);
  const std::string shellLine = "pid=" + std::to_string(shell) + "\n";
  ASSERT_EQ(text.find(shellLine), 0u) << text;
  text.replace(0, shellLine.size(), "pid=" + std::to_string(unrelated) + "\n");
  WriteFile(record, text);

  Daemon again(dir);
  ASSERT_TRUE(again.proc.WaitForLog("daemon started", 30s)) << again.proc.Output();
  int status = 0;
  EXPECT_EQ(::waitpid(unrelated, &status, WNOHANG), 0) << "the unrelated process ended";
  EXPECT_TRUE(again.proc.LogLines("orphaned commands ended").empty()) << again.proc.Output();
  EXPECT_EQ(Outcome(dbPath, runIDs[0]),
            "failed run_interrupted var/run-outputs/" + runIDs[0] + ".log");
  EXPECT_NE(::access(record.c_str(), F_OK), 0) << record;

  again.proc.Signal(SIGTERM);
  EXPECT_EQ(again.proc.Wait(15s), 0) << again.proc.Output();
}

}  // namespace
}  // namespace lurvik::testutil
