// Ending the commands of a daemon that died while they ran. While a shell run's command runs, a
// record beside its output ("<run id>.pgid" in the output directory) names the shell's process
// group and the identity of the shell, its leader: pid, start time and boot. At the next start,
// before the runs left running are finished, the groups of those runs are ended when they are
// provably still the daemon's: the leader lives with the recorded start time, or the leader is
// gone while its group still exists (no process can be given a pid that names a live group).
// Nothing else is ever signalled: a record that proves nothing is only removed. Commands that
// left the group (setsid, setpgid, a shell's job control) are not reached.
// The record functions are thread-safe for distinct runs; EndOrphanedCommands runs once, at start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.h"
#include "core/log.h"
#include "core/process_info.h"

namespace lurvik::runner {

// What a record holds.
struct GroupRecord {
  pid_t pid = 0;          // the shell's pid, which is also its process group's id
  std::string startTime;  // core::ProcessStatus::startTime of the shell
  std::string boot;       // core::BootID() when the shell started
};

// The record's file name in the output directory: "<runId>.pgid".
std::string GroupRecordPath(std::string_view outputDir, std::string_view runId);

// Records the group of the shell pid, which the caller started and has not reaped, as the record
// of run runId in outputDir (created with its parents). The file appears whole or not at all.
// Fails with the file system's error, or when the shell's start time cannot be read.
core::Status WriteGroupRecord(std::string_view outputDir, std::string_view runId, pid_t pid);

// Removes the record of runId; a record that is not there is no error.
void RemoveGroupRecord(std::string_view outputDir, std::string_view runId);

// The record's content, or nullopt when it is not a whole, plausible record.
std::optional<GroupRecord> ParseGroupRecord(std::string_view text);

// The view of the system's processes that judging and ending groups needs: the operating system
// in the daemon, a fake in tests.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // As core::ReadProcessStatus.
  virtual core::Result<std::optional<core::ProcessStatus>> Status(pid_t pid) = 0;
  // As core::ProcessGroupAlive.
  virtual bool GroupAlive(pid_t pgid) = 0;
  // As core::BootID.
  virtual std::string BootID() = 0;
  // Sends sig to every process in group pgid; a group that is gone is no error.
  virtual void SignalGroup(pid_t pgid, int sig) = 0;
};

// The operating system's processes.
ProcessTable& SystemProcessTable();

enum class GroupVerdict {
  kOurs,     // provably the daemon's, and something in it still runs
  kEnded,    // the daemon's once, and nothing of it runs any more
  kUnknown,  // nothing proves that the group is the daemon's, so it is left alone
};

// Judges the group of record as it stands now.
GroupVerdict JudgeGroup(const GroupRecord& record, ProcessTable& processes);

struct OrphanOptions {
  std::chrono::milliseconds grace{2000};     // from SIGTERM to SIGKILL
  std::chrono::milliseconds killWait{1000};  // for SIGKILL to take effect, before reporting
  std::chrono::milliseconds poll{20};        // between looks at the groups
};

struct OrphanReport {
  int ended = 0;         // groups signalled
  int killed = 0;        // of those, groups that needed SIGKILL
  int stillRunning = 0;  // of those, groups with a member still running when it returned
};

// Ends the groups recorded in outputDir for the runs in interruptedRuns (the runs a dead daemon
// left running): SIGTERM to every group that is provably the daemon's, all at once; then SIGKILL,
// after options.grace, to those that still run and still are provably the daemon's. Removes
// those runs' records afterwards and logs WARN "orphaned commands ended" when it signalled any.
// Records of other runs are left as they are: a daemon on another database in the same directory
// may own them. Blocks for at most grace + killWait.
OrphanReport EndOrphanedCommands(std::string_view outputDir,
                                 const std::unordered_set<std::string>& interruptedRuns,
                                 const core::Logger& logger,
                                 ProcessTable& processes = SystemProcessTable(),
                                 const OrphanOptions& options = {});

}  // namespace lurvik::runner
