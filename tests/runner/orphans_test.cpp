#include "runner/orphans.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/awake_clock.h"
#include "core/json.h"
#include "testutil/process_group.h"
#include "testutil/temp_dir.h"

namespace lurvik::runner {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Processes as a table the test sets up. A signal ends a group (and makes its leader a zombie)
// unless the group ignores it; SIGKILL always does.
class FakeProcesses : public ProcessTable {
 public:
  core::Result<std::optional<core::ProcessStatus>> Status(pid_t pid) override {
    if (failStatus) return core::Fail("cannot tell");
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second;
  }
  bool GroupAlive(pid_t pgid) override { return liveGroups.contains(pgid); }
  std::string BootID() override { return boot; }
  void SignalGroup(pid_t pgid, int sig) override {
    signals.push_back(fmt::format("{} {}", pgid, sig == SIGTERM ? "TERM" : "KILL"));
    if (!liveGroups.contains(pgid) || (sig == SIGTERM && ignoresTerm.contains(pgid))) return;
    liveGroups.erase(pgid);
    if (auto it = procs.find(pgid); it != procs.end()) it->second.zombie = true;
  }

  std::map<pid_t, core::ProcessStatus> procs;
  std::set<pid_t> liveGroups;
  std::set<pid_t> ignoresTerm;
  std::string boot = "boot-1";
  bool failStatus = false;
  std::vector<std::string> signals;
};

GroupRecord Record(pid_t pid, std::string start = "t1", std::string boot = "boot-1") {
  return GroupRecord{pid, std::move(start), std::move(boot)};
}

const char* Name(GroupVerdict v) {
  switch (v) {
    case GroupVerdict::kOurs:
      return "ours";
    case GroupVerdict::kEnded:
      return "ended";
    case GroupVerdict::kUnknown:
      return "unknown";
  }
  return "?";
}

TEST(GroupRecordTest, ParsesOnlyWholePlausibleRecords) {
  auto whole = ParseGroupRecord("pid=4242\nstart=abc:123\nboot=b-1\n");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->pid, 4242);
  EXPECT_EQ(whole->startTime, "abc:123");
  EXPECT_EQ(whole->boot, "b-1");
  EXPECT_TRUE(ParseGroupRecord("pid=4242\nstart=abc\nboot=\n"));  // a system without a boot id
  for (const char* text : {
           "pid=4242\nstart=abc\nboot=b",         // cut short
           "pid=4242\nstart=abc\n",               // no boot
           "pid=4242\nstart=\nboot=b\n",          // no start
           "pid=1\nstart=abc\nboot=b\n",          // would signal every process
           "pid=0\nstart=abc\nboot=b\n",          // would signal the caller's own group
           "pid=-7\nstart=abc\nboot=b\n",         // a negative id
           "pid=99999999999\nstart=a\nboot=b\n",  // beyond any pid
           "pid=42x\nstart=abc\nboot=b\n",        // not a number
           "garbage\n",
           "",
       }) {
    EXPECT_FALSE(ParseGroupRecord(text)) << text;
  }
}

// Only a leader with the recorded start, or a group whose leader is gone, is provably the
// daemon's; everything else is left alone.
TEST(JudgeGroupTest, SignalsOnlyWhatIsProvablyOurs) {
  struct Case {
    const char* name;
    std::optional<core::ProcessStatus> leader;
    bool groupAlive;
    GroupRecord record;
    GroupVerdict want;
  } cases[] = {
      {"leader alive with the recorded start", core::ProcessStatus{"t1", false}, true, Record(100),
       GroupVerdict::kOurs},
      {"leader alive with another start", core::ProcessStatus{"t2", false}, true, Record(100),
       GroupVerdict::kEnded},
      {"leader gone and group gone", std::nullopt, false, Record(100), GroupVerdict::kEnded},
      {"leader gone but group alive", std::nullopt, true, Record(100), GroupVerdict::kOurs},
      {"leader unreaped, group alive", core::ProcessStatus{"t1", true}, true, Record(100),
       GroupVerdict::kOurs},
      {"leader unreaped, only zombies left", core::ProcessStatus{"t1", true}, false, Record(100),
       GroupVerdict::kEnded},
      {"another process's zombie holds the pid", core::ProcessStatus{"t2", true}, true, Record(100),
       GroupVerdict::kEnded},
      {"recorded before the machine restarted", core::ProcessStatus{"t1", false}, true,
       Record(100, "t1", "boot-0"), GroupVerdict::kEnded},
  };
  for (const Case& c : cases) {
    FakeProcesses table;
    if (c.leader) table.procs[100] = *c.leader;
    if (c.groupAlive) table.liveGroups.insert(100);
    EXPECT_STREQ(Name(JudgeGroup(c.record, table)), Name(c.want)) << c.name;
  }
  FakeProcesses blind;
  blind.failStatus = true;
  blind.liveGroups.insert(100);
  EXPECT_STREQ(Name(JudgeGroup(Record(100), blind)), "unknown");
}

class EndOrphansTest : public ::testing::Test {
 protected:
  void Put(const std::string& runId, const GroupRecord& r) {
    WriteFile(GroupRecordPath(dir_.path(), runId),
              fmt::format("pid={}\nstart={}\nboot={}\n", r.pid, r.startTime, r.boot));
  }
  bool Exists(const std::string& name) { return ::access(dir_.Join(name).c_str(), F_OK) == 0; }
  core::Logger Logger() {
    return core::Logger([this](std::string_view line) { lines_.emplace_back(line); });
  }

  TempDir dir_;
  std::vector<std::string> lines_;
  OrphanOptions quick_{.grace = 100ms, .killWait = 100ms, .poll = 5ms};
};

// Every provable group is sent SIGTERM at once, the one that ignores it SIGKILL after the grace;
// nothing else is signalled. The interrupted runs' records go, whatever they held; a record of a
// run this database does not have as interrupted stays, unread.
TEST_F(EndOrphansTest, EndsProvableGroupsAndRemovesTheirRecords) {
  FakeProcesses table;
  table.procs = {
      {100, {"t1", false}}, {200, {"t9", false}}, {300, {"t1", false}}, {500, {"t1", false}}};
  table.liveGroups = {100, 200, 300, 400, 500};
  table.ignoresTerm = {300};
  Put("run_alive", Record(100));
  Put("run_reused", Record(200));  // the pid is another process's now
  Put("run_stubborn", Record(300));
  Put("run_leaderless", Record(400));
  Put("run_gone", Record(600));
  Put("run_other_db", Record(500));
  WriteFile(dir_.Join("run_garbled.pgid"), "pid=");
  WriteFile(dir_.Join("run_partial.pgid.tmp"), "pid=7");
  WriteFile(dir_.Join("run_alive.log"), "output");

  OrphanReport report =
      EndOrphanedCommands(dir_.path(),
                          {"run_alive", "run_reused", "run_stubborn", "run_leaderless", "run_gone",
                           "run_garbled", "run_partial"},
                          Logger(), table, quick_);

  // All SIGTERMs before the SIGKILL; the order among them follows the directory's.
  ASSERT_EQ(table.signals.size(), 4u);
  EXPECT_EQ(table.signals.back(), "300 KILL");
  std::multiset<std::string> terms(table.signals.begin(), table.signals.end() - 1);
  EXPECT_EQ(terms, (std::multiset<std::string>{"100 TERM", "300 TERM", "400 TERM"}));
  EXPECT_EQ(report.ended, 3);
  EXPECT_EQ(report.killed, 1);
  EXPECT_EQ(report.stillRunning, 0);
  for (const char* name :
       {"run_alive.pgid", "run_reused.pgid", "run_stubborn.pgid", "run_leaderless.pgid",
        "run_gone.pgid", "run_garbled.pgid", "run_partial.pgid.tmp"}) {
    EXPECT_FALSE(Exists(name)) << name;
  }
  EXPECT_TRUE(Exists("run_other_db.pgid"));
  EXPECT_TRUE(Exists("run_alive.log"));
  EXPECT_TRUE(table.liveGroups.contains(200));
  EXPECT_TRUE(table.liveGroups.contains(500));

  ASSERT_EQ(lines_.size(), 2u);
  auto ended = core::Json::parse(lines_[0]);
  EXPECT_EQ(ended["level"], "WARN");
  EXPECT_EQ(ended["msg"], "orphaned commands ended");
  EXPECT_EQ(ended["count"], 3);
  EXPECT_EQ(ended["killed"], 1);
  EXPECT_EQ(ended["still_running"], 0);
  auto unknown = core::Json::parse(lines_[1]);  // the garbled record
  EXPECT_EQ(unknown["count"], 1);
}

// A group that outlives SIGKILL is reported, and signalled no more than twice.
TEST_F(EndOrphansTest, AGroupThatSurvivesIsReported) {
  struct Unkillable : FakeProcesses {
    void SignalGroup(pid_t pgid, int sig) override {
      signals.push_back(fmt::format("{} {}", pgid, sig));
    }
  } table;
  table.procs = {{100, {"t1", false}}};
  table.liveGroups = {100};
  Put("run_a", Record(100));
  OrphanReport report = EndOrphanedCommands(dir_.path(), {"run_a"}, Logger(), table, quick_);
  EXPECT_EQ(report.ended, 1);
  EXPECT_EQ(report.killed, 1);
  EXPECT_EQ(report.stillRunning, 1);
  EXPECT_EQ(table.signals.size(), 2u);
  EXPECT_FALSE(Exists("run_a.pgid"));
}

TEST_F(EndOrphansTest, NoDirectoryNoRecordsNothingDone) {
  FakeProcesses table;
  EXPECT_EQ(EndOrphanedCommands(dir_.Join("missing"), {"run_a"}, Logger(), table).ended, 0);
  EXPECT_EQ(EndOrphanedCommands(dir_.path(), {"run_a"}, Logger(), table).ended, 0);
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(table.signals.empty());
}

// Starts sh -c command as the leader of a new process group.
pid_t SpawnGroup(const std::string& command) {
  return testutil::SpawnGroupLeader({"/bin/sh", "-c", command});
}

// Real processes: a group whose shell and child end on SIGTERM, a group that ignores it and ends
// by SIGKILL, and a live process whose record has another start time, which is left running.
TEST_F(EndOrphansTest, EndsRealGroupsAndSparesAnUnrelatedProcess) {
  const std::string ready = dir_.Join("ready");
  pid_t polite = SpawnGroup("sleep 300 & echo >> " + ready + "; wait");
  pid_t stubborn = SpawnGroup("trap '' TERM; sleep 300 & echo >> " + ready + "; wait");
  pid_t unrelated = SpawnGroup("sleep 300");
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  ASSERT_GT(unrelated, 0);
  for (auto until = lurvik::core::AwakeClock::now() + 20s;
       ReadFile(ready) != "\n\n" && lurvik::core::AwakeClock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ReadFile(ready), "\n\n");
  ASSERT_TRUE(WriteGroupRecord(dir_.path(), "run_polite", polite));
  ASSERT_TRUE(WriteGroupRecord(dir_.path(), "run_stubborn", stubborn));
  ASSERT_TRUE(WriteGroupRecord(dir_.path(), "run_unrelated", unrelated));
  auto record = ParseGroupRecord(ReadFile(GroupRecordPath(dir_.path(), "run_unrelated")));
  ASSERT_TRUE(record);
  record->startTime += "0";
  Put("run_unrelated", *record);

  OrphanReport report =
      EndOrphanedCommands(dir_.path(), {"run_polite", "run_stubborn", "run_unrelated"}, Logger(),
                          SystemProcessTable(), {.grace = 300ms, .killWait = 10s, .poll = 5ms});
  EXPECT_EQ(report.ended, 2);
  EXPECT_EQ(report.killed, 1);
  EXPECT_EQ(report.stillRunning, 0);
  EXPECT_FALSE(core::ProcessGroupAlive(polite));
  EXPECT_FALSE(core::ProcessGroupAlive(stubborn));
  int status = 0;
  EXPECT_EQ(::waitpid(unrelated, &status, WNOHANG), 0);  // still running
  EXPECT_TRUE(core::ProcessGroupAlive(unrelated));

  ::kill(-unrelated, SIGKILL);
  for (pid_t pid : {polite, stubborn, unrelated}) ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace lurvik::runner
