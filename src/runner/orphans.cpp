#include "runner/orphans.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "core/awake_clock.h"
#include "core/fs.h"
#include "core/syserror.h"
#include "core/text.h"
#include "runner/output_capture.h"

namespace lurvik::runner {

namespace {

using Clock = core::AwakeClock;

constexpr std::string_view kRecordSuffix = ".pgid";
// A record being written; renamed to its final name once whole.
constexpr std::string_view kPartialSuffix = ".pgid.tmp";
// Far more than a record ever holds; a longer file is not a record.
constexpr size_t kRecordMaxBytes = 1024;

class SystemProcesses : public ProcessTable {
 public:
  core::Result<std::optional<core::ProcessStatus>> Status(pid_t pid) override {
    return core::ReadProcessStatus(pid);
  }
  bool GroupAlive(pid_t pgid) override { return core::ProcessGroupAlive(pgid); }
  std::string BootID() override { return core::BootID(); }
  void SignalGroup(pid_t pgid, int sig) override {
    if (pgid > 1) ::kill(-pgid, sig);
  }
};

// The run id a file of the output directory is the record (or the partial record) of.
std::optional<std::string_view> recordRunId(std::string_view name, bool* partial) {
  for (std::string_view suffix : {kRecordSuffix, kPartialSuffix}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      *partial = suffix == kPartialSuffix;
      return name.substr(0, name.size() - suffix.size());
    }
  }
  return std::nullopt;
}

}  // namespace

ProcessTable& SystemProcessTable() {
  static SystemProcesses table;
  return table;
}

std::string GroupRecordPath(std::string_view outputDir, std::string_view runId) {
  return RunFilePath(outputDir, runId, kRecordSuffix);
}

// No fsync: a record matters only while the processes it names live, and they outlive the daemon
// only while the system runs, with its page cache. A machine that restarts ends them all, and
// the boot named in the record then tells that it is stale. The rename alone keeps a daemon
// killed in the middle from leaving half a record.
core::Status WriteGroupRecord(std::string_view outputDir, std::string_view runId, pid_t pid) {
  auto shell = core::ReadProcessStatus(pid);
  if (!shell) return core::Fail(shell.error());
  if (!*shell) return core::Fail(fmt::format("process {} not found", pid));
  const std::string text =
      fmt::format("pid={}\nstart={}\nboot={}\n", pid, (*shell)->startTime, core::BootID());

  const std::string partial = RunFilePath(outputDir, runId, kPartialSuffix);
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::SysError("open", partial, errno));
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  int writeErr = n < 0 ? errno : (static_cast<size_t>(n) < text.size() ? ENOSPC : 0);
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (writeErr != 0 || closeErr != 0) {
    ::unlink(partial.c_str());
    return core::Fail(core::SysError(writeErr != 0 ? "write" : "close", partial,
                                     writeErr != 0 ? writeErr : closeErr));
  }
  const std::string path = GroupRecordPath(outputDir, runId);
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return core::Fail(core::SysError("rename", partial, err));
  }
  return {};
}

void RemoveGroupRecord(std::string_view outputDir, std::string_view runId) {
  ::unlink(GroupRecordPath(outputDir, runId).c_str());
}

std::optional<GroupRecord> ParseGroupRecord(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  GroupRecord record;
  bool seen[3] = {};
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "pid") {
      auto pid = core::ParseInt64(value);
      // Never 0 or 1: as a group, those would name the caller's own group and every process.
      if (!pid || *pid <= 1 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
      record.pid = static_cast<pid_t>(*pid);
      seen[0] = true;
    } else if (key == "start") {
      if (value.empty()) return std::nullopt;
      record.startTime = value;
      seen[1] = true;
    } else if (key == "boot") {
      record.boot = value;
      seen[2] = true;
    }
  }
  if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  return record;
}

GroupVerdict JudgeGroup(const GroupRecord& record, ProcessTable& processes) {
  // Nothing started before the machine's last start still runs, and the pid may name anything.
  if (record.boot != processes.BootID()) return GroupVerdict::kEnded;
  auto leader = processes.Status(record.pid);
  if (!leader) return GroupVerdict::kUnknown;
  if (*leader && (*leader)->startTime != record.startTime) {
    // Another process has the pid, which is never reused while a group of that id exists: the
    // recorded group ended before that process started.
    return GroupVerdict::kEnded;
  }
  if (*leader && !(*leader)->zombie) return GroupVerdict::kOurs;
  // The shell is gone, or ended and not reaped (its parent died with the daemon, and what became
  // its parent does not reap): its group is whatever of it still exists.
  return processes.GroupAlive(record.pid) ? GroupVerdict::kOurs : GroupVerdict::kEnded;
}

OrphanReport EndOrphanedCommands(std::string_view outputDir,
                                 const std::unordered_set<std::string>& interruptedRuns,
                                 const core::Logger& logger, ProcessTable& processes,
                                 const OrphanOptions& options) {
  OrphanReport report;
  std::vector<std::string> files;  // the records of the interrupted runs, to remove at the end
  std::vector<GroupRecord> ours;   // groups that are provably the daemon's and still run
  int unknown = 0;
  const std::string dirPath(outputDir);
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) return report;  // no run ever wrote output here
  while (dirent* entry = ::readdir(dir)) {
    bool partial = false;
    auto runId = recordRunId(entry->d_name, &partial);
    if (!runId || !interruptedRuns.contains(std::string(*runId))) continue;
    std::string path = RunFilePath(outputDir, *runId, partial ? kPartialSuffix : kRecordSuffix);
    // A partial record was cut short by the crash: its shell is in the window no record covers.
    if (!partial) {
      auto text = core::ReadFileTail(path, kRecordMaxBytes + 1);
      auto record = text && text->size() <= kRecordMaxBytes ? ParseGroupRecord(*text)
                                                            : std::optional<GroupRecord>();
      GroupVerdict verdict = record ? JudgeGroup(*record, processes) : GroupVerdict::kUnknown;
      if (verdict == GroupVerdict::kOurs) ours.push_back(std::move(*record));
      if (verdict == GroupVerdict::kUnknown) ++unknown;
    }
    files.push_back(std::move(path));
  }
  ::closedir(dir);

  // Every group is judged again before each look and each signal: a group that ends is dropped
  // at once, so its id is never signalled after it could have been reused.
  auto waitWhileRunning = [&](std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      std::erase_if(ours, [&](const GroupRecord& r) {
        return JudgeGroup(r, processes) != GroupVerdict::kOurs;
      });
      if (ours.empty() || Clock::now() >= until) return;
      std::this_thread::sleep_for(options.poll);
    }
  };
  report.ended = static_cast<int>(ours.size());
  for (const GroupRecord& r : ours) processes.SignalGroup(r.pid, SIGTERM);
  waitWhileRunning(options.grace);
  report.killed = static_cast<int>(ours.size());
  for (const GroupRecord& r : ours) processes.SignalGroup(r.pid, SIGKILL);
  if (!ours.empty()) waitWhileRunning(options.killWait);
  report.stillRunning = static_cast<int>(ours.size());

  for (const std::string& path : files) ::unlink(path.c_str());
  if (report.ended > 0) {
    logger.Warn("orphaned commands ended", {{"count", report.ended},
                                            {"killed", report.killed},
                                            {"still_running", report.stillRunning}});
  }
  if (unknown > 0) {
    logger.Warn("orphaned commands left alone: not provably this daemon's", {{"count", unknown}});
  }
  return report;
}

}  // namespace lurvik::runner
