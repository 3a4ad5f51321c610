#include "runner/shell_job.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/fs.h"
#include "runner/orphans.h"
#include "runner/output_capture.h"
#include "runner/shell_process.h"
#include "testutil/temp_dir.h"

namespace lurvik::runner {
namespace {

using core::Context;
using testutil::ReadFile;
using testutil::TempDir;

std::string Payload(const std::string& command) {
  return nlohmann::json{{"command", command}}.dump();
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Flattens an outcome so one assertion shows everything that differs.
std::string Describe(const runOutcome& o) {
  return "status=" + o.status +
         " exit=" + (o.exitCode ? std::to_string(*o.exitCode) : std::string("none")) +
         " error=" + o.errorMsg + " path=" + o.outputPath;
}

class ShellJobTest : public ::testing::Test {
 protected:
  runOutcome Run(const std::string& command, int64_t timeoutSec = 60,
                 const Context& ctx = Context::Background()) {
    return executeShellPayload(ctx, outDir_, "run_test", Payload(command), timeoutSec);
  }
  std::string LogPath() const { return outDir_ + "/run_test.log"; }

  TempDir dir_;
  std::string outDir_ = dir_.Join("run-outputs");
};

TEST_F(ShellJobTest, SuccessKeepsTheTailAndDeletesTheFile) {
  runOutcome o = Run("echo hello");
  EXPECT_EQ(Describe(o), "status=success exit=0 error= path=");
  EXPECT_EQ(o.outputTail, "hello\n");
  EXPECT_TRUE(Entries(outDir_).empty());
}

// While the command runs, a record beside its output names the shell (the command's $$) as the
// leader of its group; once the run is over the record is gone.
TEST_F(ShellJobTest, RecordsTheShellsGroupWhileItRuns) {
  const std::string record = GroupRecordPath(outDir_, "run_test");
  runOutcome o =
      Run("while [ ! -f " + record + " ]; do sleep 0.01; done; echo $$; cat " + record, 20);
  ASSERT_EQ(Describe(o), "status=success exit=0 error= path=") << o.outputTail;
  size_t firstLine = o.outputTail.find('\n');
  ASSERT_NE(firstLine, std::string::npos) << o.outputTail;
  auto recorded = ParseGroupRecord(o.outputTail.substr(firstLine + 1));
  ASSERT_TRUE(recorded) << o.outputTail;
  EXPECT_EQ(std::to_string(recorded->pid), o.outputTail.substr(0, firstLine));
  EXPECT_EQ(recorded->boot, core::BootID());
  EXPECT_TRUE(Entries(outDir_).empty());
}

TEST_F(ShellJobTest, FailureKeepsTheWholeOutputAndTheLastBytesAsTail) {
  // 1000 lines of 10 bytes, each naming its number, then exit 3.
  runOutcome o =
      Run("i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i; i=$((i+1)); done; exit 3");
  EXPECT_EQ(Describe(o), "status=failed exit=3 error=exit status 3 path=" + LogPath());
  std::string file = ReadFile(LogPath());
  ASSERT_EQ(file.size(), 10000u);
  EXPECT_EQ(file.substr(0, 10), "000000000\n");
  EXPECT_EQ(o.outputTail, file.substr(10000 - 8192));
}

TEST_F(ShellJobTest, StandardErrorIsCapturedInOrderWithStandardOutput) {
  runOutcome o = Run("echo oops >&2; exit 1");
  EXPECT_EQ(Describe(o), "status=failed exit=1 error=exit status 1 path=" + LogPath());
  EXPECT_EQ(o.outputTail, "oops\n");
  EXPECT_EQ(ReadFile(LogPath()), "oops\n");

  o = Run("echo a; echo b >&2; echo c; echo d >&2; false");
  EXPECT_EQ(ReadFile(LogPath()), "a\nb\nc\nd\n");
}

TEST_F(ShellJobTest, TailBoundary) {
  // printf X, then 8191 or 8192 bytes of y: the tail is 8192 bytes either way.
  runOutcome exact = Run("printf X; head -c 8191 /dev/zero | tr '\\0' y");
  EXPECT_EQ(exact.outputTail, "X" + std::string(8191, 'y'));
  runOutcome over = Run("printf X; head -c 8192 /dev/zero | tr '\\0' y");
  EXPECT_EQ(over.outputTail, std::string(8192, 'y'));
}

TEST_F(ShellJobTest, TimeoutKillsTheCommandAndKeepsThePartialOutput) {
  runOutcome o = Run("echo partial; sleep 30", /*timeoutSec=*/1);
  EXPECT_EQ(Describe(o), "status=timed_out exit=none error=command_timed_out path=" + LogPath());
  EXPECT_EQ(o.outputTail, "partial\n");
  EXPECT_EQ(ReadFile(LogPath()), "partial\n");
}

// "ps" state of pid: "" when gone, starting with "Z" for a zombie.
std::string ProcessState(pid_t pid) {
  std::string cmd = "ps -o stat= -p " + std::to_string(pid);
  std::string state;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64];
    while (::fgets(buf, sizeof buf, p) != nullptr) state += buf;
    ::pclose(p);
  }
  size_t first = state.find_first_not_of(" \n");
  return first == std::string::npos ? "" : state.substr(first);
}

bool Alive(pid_t pid) {
  std::string state = ProcessState(pid);
  return !state.empty() && state[0] != 'Z';
}

// True once pid has ended, polling for up to 20 s.
bool EventuallyDead(pid_t pid) {
  for (int i = 0; i < 200 && Alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !Alive(pid);
}

// A process left in the background holds the output pipe. It must hold neither a timed-out run
// (the whole process group is killed with the shell) nor a finished one (output is read only
// for a short while after the shell ended, so the run ends while the holder still lives).
TEST_F(ShellJobTest, BackgroundProcessesDoNotHoldTheRunOpen) {
  const std::string pidFile = dir_.Join("bg.pid");
  const std::string prefix = "sleep 100 & echo $! > " + pidFile + "; echo started";

  runOutcome timedOut = Run(prefix + "; sleep 30", /*timeoutSec=*/1);
  EXPECT_EQ(timedOut.status, "timed_out");
  EXPECT_EQ(timedOut.outputTail, "started\n");
  pid_t bg = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(EventuallyDead(bg)) << "the background process survived the time-out";
  ::kill(bg, SIGKILL);

  runOutcome finished = Run(prefix);
  bg = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Alive(bg)) << "the run waited for the background process to end";
  EXPECT_EQ(finished.status, "success");
  EXPECT_EQ(finished.outputTail, "started\n");
  ::kill(bg, SIGKILL);
}

TEST_F(ShellJobTest, SignalDeaths) {
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    runOutcome o = Run(c.command);
    EXPECT_EQ(Describe(o),
              std::string("status=failed exit=-1 error=") + c.error + " path=" + LogPath());
  }
}

TEST_F(ShellJobTest, CancellationWhileRunning) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  std::thread canceller([&, c = std::move(cancel)]() mutable {
    // Cancel once the command has shown it is running.
    for (int i = 0; i < 2000 && ReadFile(LogPath()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c();
  });
  runOutcome o = Run("echo running; sleep 30", 60, ctx);
  canceller.join();
  EXPECT_EQ(Describe(o), "status=cancelled exit=none error=command_cancelled path=" + LogPath());
  EXPECT_EQ(o.outputTail, "running\n");
}

TEST_F(ShellJobTest, CancelledBeforeStartRunsNothing) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  cancel();
  const std::string marker = dir_.Join("marker");
  runOutcome o = Run("touch " + marker, 60, ctx);
  EXPECT_EQ(Describe(o), "status=cancelled exit=none error=command_cancelled path=" + LogPath());
  struct stat st;
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST_F(ShellJobTest, PayloadErrorsStartNothing) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {R"({"command": "   "})", "command_required"},
      {R"({"command": ""})", "command_required"},
      {R"({})", "command_required"},
      {R"({"command": null})", "command_required"},
      {"null", "command_required"},
      {R"({"command": "\u00a0\u3000\t\u2028"})", "command_required"},
      {R"(["echo", "hi"])", "invalid_shell_payload"},
      {R"("echo hi")", "invalid_shell_payload"},
      {R"({"command": 5})", "invalid_shell_payload"},
      {R"({"command": "echo hi")", "invalid_shell_payload"},
      {"", "invalid_shell_payload"},
  };
  for (const auto& c : cases) {
    runOutcome o = executeShellPayload(Context::Background(), outDir_, "run_x", c.payload, 60);
    EXPECT_EQ(Describe(o), "status=failed exit=none error=" + c.error + " path=") << c.payload;
    EXPECT_EQ(o.outputTail, "");
  }
  EXPECT_TRUE(Entries(outDir_).empty());
}

TEST_F(ShellJobTest, CommandIsTrimmedOfUnicodeWhiteSpace) {
  // An ideographic space before and a no-break space after the command.
  runOutcome o =
      Run("\xE3\x80\x80"
          "echo hi"
          "\xC2\xA0");
  EXPECT_EQ(Describe(o), "status=success exit=0 error= path=");
  EXPECT_EQ(o.outputTail, "hi\n");
}

TEST_F(ShellJobTest, UnusableOutputDirectory) {
  testutil::WriteFile(dir_.Join("file"), "x");
  for (std::string dir : {std::string("  "), dir_.Join("file/sub")}) {
    runOutcome o = executeShellPayload(Context::Background(), dir, "run_x", Payload("echo"), 60);
    EXPECT_EQ(Describe(o), "status=failed exit=none error=output_capture_create_failed path=");
  }
}

TEST_F(ShellJobTest, OutputFileWriteFailure) {
  struct stat st;
  if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full on this system";
  ASSERT_TRUE(core::MakeDirs(outDir_, 0755));
  ASSERT_EQ(::symlink("/dev/full", LogPath().c_str()), 0);
  // A succeeding command fails with the write error; a failing one keeps its own failure.
  runOutcome ok = Run("echo hi");
  EXPECT_EQ(Describe(ok), "status=failed exit=1 error=write " + LogPath() +
                              ": no space left on device path=" + LogPath());
  EXPECT_EQ(ok.outputTail, "hi\n");
  runOutcome bad = Run("echo hi; exit 2");
  EXPECT_EQ(Describe(bad), "status=failed exit=2 error=exit status 2 path=" + LogPath());
}

TEST(ShellProcessTest, StartsWithNullInputInheritedEnvironmentAndDefaultSignals) {
  ::setenv("LURVIK_SHELL_TEST", "from-daemon", 1);
  // The daemon ignores SIGPIPE; the command must not inherit that, or "yes | head" never ends.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  std::string output;
  ShellExit exit =
      RunShellCommand(Context::Background(), "cat; echo $LURVIK_SHELL_TEST; yes | head -n 2",
                      [&](std::string_view b) -> core::Status {
                        output.append(b);
                        return {};
                      });
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(exit.success) << exit.error;
  EXPECT_EQ(output, "from-daemon\ny\ny\n");
}

TEST(ShellProcessTest, KeepsDrainingAfterTheSinkFails) {
  int calls = 0;
  ShellExit exit = RunShellCommand(Context::Background(), "head -c 1000000 /dev/zero; exit 4",
                                   [&](std::string_view) -> core::Status {
                                     ++calls;
                                     return core::Fail("disk full");
                                   });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(exit.exitCode, 4);
  EXPECT_EQ(exit.error, "exit status 4");
  ASSERT_TRUE(exit.outputError);
  EXPECT_EQ(exit.outputError->Message(), "disk full");
}

}  // namespace
}  // namespace lurvik::runner
