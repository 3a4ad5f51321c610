// Desktop notifications through fake notifier programs placed first on PATH: the text arrives
// as arguments exactly as written, whatever it holds, and a missing, failing or hanging notifier
// is told apart.
#include "alerts/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "alerts/service.h"
#include "testutil/fake_clock.h"
#include "testutil/temp_dir.h"
#include "testutil/temp_store.h"

namespace lurvik::alerts {
namespace {

using namespace std::chrono_literals;
using core::Context;

// A job name no shell or AppleScript splicing would survive.
const std::string kNastyName = "it's \"quoted\" \\back\\slash\\\nsecond line $(touch x) `id` & end";

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::mkdir(bin_.c_str(), 0755);
    ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // A fake program that writes each of its arguments, NUL-terminated, to argsFile_, then runs
  // then.
  void fake(const std::string& name, const std::string& then = "exit 0") {
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                         argsFile_ + "'\n" + then + "\n";
    std::string file = bin_ + "/" + name;
    testutil::WriteFile(file, script);
    ::chmod(file.c_str(), 0755);
  }
  std::vector<std::string> args() {
    std::ifstream in(argsFile_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> out;
    std::string all = ss.str();
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\0', start);
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  testutil::TempDir dir_;
  std::string bin_ = dir_.Join("bin");
  std::string argsFile_ = dir_.Join("args");
  std::string oldPath_;
};

TEST_F(DesktopTest, NotifySendGetsTheTextAsArgumentsUnchanged) {
  fake("notify-send");
  ASSERT_TRUE(Desktop(DesktopSystem::kLinux).Show(Context::Background(), "Job failed", kNastyName));
  EXPECT_EQ(args(),
            (std::vector<std::string>{"--app-name=lurvik", "--", "Job failed", kNastyName}));
}

TEST_F(DesktopTest, OsascriptRunsAFixedScriptWithTheTextAsArgv) {
  fake("osascript");
  ASSERT_TRUE(Desktop(DesktopSystem::kMacOS).Show(Context::Background(), "Job failed", kNastyName));
  EXPECT_EQ(args(), (std::vector<std::string>{
                        "-e", "on run argv", "-e",
                        "display notification (item 2 of argv) with title (item 1 of argv)", "-e",
                        "end run", "Job failed", kNastyName}));
}

TEST_F(DesktopTest, MissingFailingAndHangingNotifiersAreToldApart) {
  ::setenv("PATH", bin_.c_str(), 1);
  auto missing = Desktop(DesktopSystem::kLinux).Show(Context::Background(), "t", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoDesktopNotifier()));

  fake("notify-send", "exit 2");
  auto failed = Desktop(DesktopSystem::kLinux).Show(Context::Background(), "t", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "notify-send: exit status 2");

  fake("notify-send", "exec /bin/sleep 60");
  auto hung = Desktop(DesktopSystem::kLinux, 200ms).Show(Context::Background(), "t", "x");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Message(), "notify-send: did not finish");
}

TEST_F(DesktopTest, EveryAlertIsShownWhenTheRuleIsOn) {
  fake("notify-send");
  testutil::TempStore store;
  settings::Repository settings(store.store());
  testutil::FakeClock clock{*core::ParseRowTime("2026-03-03T03:00:00Z")};
  Desktop desktop(DesktopSystem::kLinux);
  Service service(core::Logger([](std::string_view) {}), settings, clock,
                  Service::Options{.desktop = &desktop});
  jobs::Record job;
  job.ID = "job_1";
  job.Name = kNastyName;
  runs::Record run;
  run.ID = "run_1";
  run.JobID = "job_1";
  run.Status = "failed";
  run.ExitCode = 3;
  run.ErrorMsg = "exit status 3";

  // Off by default: nothing is shown (and no webhook is set, so nothing is sent at all).
  ASSERT_TRUE(service.NotifyTerminalFailure(Context::Background(), job, run));
  EXPECT_TRUE(args().empty());

  ASSERT_TRUE(settings.Upsert(Context::Background(), kAlertDesktop, "1"));
  ASSERT_TRUE(service.NotifyTerminalFailure(Context::Background(), job, run));
  EXPECT_EQ(args(),
            (std::vector<std::string>{"--app-name=lurvik", "--", "Job failed",
                                      kNastyName + ": failed with exit code 3 (exit status 3)"}));

  ASSERT_TRUE(service.Send(Context::Background(), kEventOverrun, job, run));
  EXPECT_EQ(args()[2], "Run is taking long");

  auto tested = service.SendTest(Context::Background());
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0].channel, "desktop");
  EXPECT_TRUE(tested[0].delivered);
  EXPECT_EQ(tested[0].outcome, "shown: the notification was handed to notify-send");
  EXPECT_EQ(args()[2], "Test alert");

  // Without a notifier installed an alert is not failed by it; a test says so in words.
  ::setenv("PATH", dir_.Join("empty").c_str(), 1);
  EXPECT_TRUE(service.NotifyTerminalFailure(Context::Background(), job, run));
  tested = service.SendTest(Context::Background());
  EXPECT_EQ(tested[0].outcome, "not shown: notify-send was not found on the daemon's PATH");
}

}  // namespace
}  // namespace lurvik::alerts
