#include "core/process_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/awake_clock.h"
#include "testutil/process_group.h"
#include "testutil/temp_dir.h"

namespace lurvik::core {
namespace {

using namespace std::chrono_literals;

void Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Polls cond for up to 20 s: long enough that only a hang fails it.
bool Eventually(const std::function<bool()>& cond) {
  for (auto until = lurvik::core::AwakeClock::now() + 20s; lurvik::core::AwakeClock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    if (cond()) return true;
  }
  return cond();
}

// The status of pid, failing the test when it cannot be read.
std::optional<ProcessStatus> Status(pid_t pid) {
  auto st = ReadProcessStatus(pid);
  EXPECT_TRUE(st) << pid << ": " << ErrorText(st);
  return st.value_or(std::nullopt);
}

TEST(ProcessInfoTest, ThisProcessRunsWithAStableStartToken) {
  auto self = Status(::getpid());
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->zombie);
  EXPECT_FALSE(self->startTime.empty());
  EXPECT_EQ(self->startTime.find_first_of(" \t\r\n"), std::string::npos) << self->startTime;
  auto again = Status(::getpid());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->startTime, self->startTime);
  EXPECT_EQ(BootID(), BootID());
  EXPECT_TRUE(ProcessGroupAlive(::getpgrp()));
}

// A child runs, then is a zombie with the same start token until reaped, then is gone; its group
// counts as alive only while the child runs.
TEST(ProcessInfoTest, AChildRunsThenIsAZombieThenIsGone) {
  pid_t pid = testutil::SpawnGroupLeader({"/bin/sleep", "30"});
  ASSERT_GT(pid, 0);
  auto running = Status(pid);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->zombie);
  EXPECT_TRUE(ProcessGroupAlive(pid));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::optional<ProcessStatus> ended;
  ASSERT_TRUE(Eventually([&] {
    ended = Status(pid);
    return ended && ended->zombie;
  }));
  EXPECT_EQ(ended->startTime, running->startTime);
  EXPECT_FALSE(ProcessGroupAlive(pid));

  Reap(pid);
  EXPECT_FALSE(Status(pid));
  EXPECT_FALSE(ProcessGroupAlive(pid));
  // Ids no process has: beyond any pid limit, and none at all.
  EXPECT_FALSE(Status(0x7ffffff0));
  EXPECT_FALSE(ProcessGroupAlive(0x7ffffff0));
  EXPECT_FALSE(Status(0));
  EXPECT_FALSE(ProcessGroupAlive(0));
}

// A group lives on in a member after its leader is gone, until that member has ended too, even
// when whatever inherited the member leaves it unreaped.
TEST(ProcessInfoTest, AGroupOutlivesItsLeaderUntilItsLastMemberEnds) {
  pid_t pid = testutil::SpawnGroupLeader({"/bin/sh", "-c", "sleep 30 & exit 0"});
  ASSERT_GT(pid, 0);
  Reap(pid);
  EXPECT_FALSE(Status(pid));
  EXPECT_TRUE(ProcessGroupAlive(pid));
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return !ProcessGroupAlive(pid); }));
}

// A process names itself, and its name can imitate the fields that follow it in the kernel's
// report: a name with ") Z 1 1 (" must not make a running process look like a zombie of another
// group.
TEST(ProcessInfoTest, AProcessNameImitatingFieldsIsNotMisread) {
  testutil::TempDir dir;
  const std::string fake = dir.Join("x) Z 1 1 (y");
  ASSERT_EQ(::symlink("/bin/sleep", fake.c_str()), 0);
  pid_t pid = testutil::SpawnGroupLeader({fake, "30"});
  ASSERT_GT(pid, 0);
  auto running = Status(pid);
  EXPECT_TRUE(running && !running->zombie);
  EXPECT_TRUE(ProcessGroupAlive(pid));
  ::kill(pid, SIGKILL);
  Reap(pid);
}

}  // namespace
}  // namespace lurvik::core
