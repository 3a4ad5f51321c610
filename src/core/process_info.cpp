#include "core/process_info.h"

#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <string_view>

#if defined(__APPLE__)
#include <sys/proc.h>
#include <sys/sysctl.h>

#include <cstring>
#include <vector>
#else
#include <dirent.h>
#endif

#include <fmt/format.h>

#include "core/fs.h"
#include "core/syserror.h"
#include "core/text.h"

namespace lurvik::core {

namespace {

// Whether the system says there is no process pid (or no group -pid): only ESRCH proves it.
bool provablyNone(pid_t pidOrGroup) { return ::kill(pidOrGroup, 0) != 0 && errno == ESRCH; }

}  // namespace

#if defined(__APPLE__)

// The kernel's process table through sysctl. It reports zombies too (p_stat SZOMB) with the
// start time they had, where proc_pidinfo would simply not find them.
Result<std::optional<ProcessStatus>> ReadProcessStatus(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info;
  std::memset(&info, 0, sizeof info);
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0) {
    return Fail(SysError("sysctl kern.proc.pid", std::to_string(pid), errno));
  }
  if (size < sizeof info) return std::nullopt;  // no such process: nothing was written
  const timeval& started = info.kp_proc.p_starttime;
  return ProcessStatus{fmt::format("{}.{:06}", static_cast<long long>(started.tv_sec),
                                   static_cast<long long>(started.tv_usec)),
                       info.kp_proc.p_stat == SZOMB};
}

// The boot session's UUID; where a system lacks it, the boot time (which moves when the clock is
// set, so a record then looks stale: its commands are left alone rather than risk another's).
std::string BootID() {
  char uuid[64] = {};
  size_t size = sizeof uuid - 1;
  if (::sysctlbyname("kern.bootsessionuuid", uuid, &size, nullptr, 0) == 0 && uuid[0] != '\0') {
    return std::string(TrimSpace(uuid));
  }
  struct timeval booted {};
  size = sizeof booted;
  int mib[2] = {CTL_KERN, KERN_BOOTTIME};
  if (::sysctl(mib, 2, &booted, &size, nullptr, 0) != 0) return std::string();
  return fmt::format("{}.{:06}", static_cast<long long>(booted.tv_sec),
                     static_cast<long long>(booted.tv_usec));
}

bool ProcessGroupAlive(pid_t pgid) {
  if (pgid <= 0 || provablyNone(-pgid)) return false;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PGRP, pgid};
  // The group may grow between asking for the size and reading the list; a few spare entries
  // and a few attempts cover that.
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return true;
    std::vector<struct kinfo_proc> procs(size / sizeof(struct kinfo_proc) + 4);
    size = procs.size() * sizeof(struct kinfo_proc);
    if (::sysctl(mib, 4, procs.data(), &size, nullptr, 0) != 0) {
      if (errno == ENOMEM) continue;
      return true;
    }
    procs.resize(size / sizeof(struct kinfo_proc));
    return std::any_of(procs.begin(), procs.end(),
                       [](const struct kinfo_proc& p) { return p.kp_proc.p_stat != SZOMB; });
  }
  return true;
}

#else

namespace {

// A stat line is a few hundred bytes; the command name in it is at most 64.
constexpr size_t kStatMaxBytes = 4096;

struct StatFields {
  char state = '?';
  int64_t pgrp = 0;
  std::string_view startTicks;  // clock ticks since boot, as written
};

// "/proc/PID/stat" is "pid (comm) state ppid pgrp session ... starttime ...", starttime being
// field 22. The command name is whatever the process calls itself and may hold spaces and
// parentheses, so the fields are counted from the last ')'.
std::optional<StatFields> parseStat(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  constexpr int kState = 3, kPgrp = 5, kStartTime = 22;
  StatFields out;
  int field = 2;  // the command name
  while (!rest.empty() && field < kStartTime) {
    size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    size_t end = std::min(rest.find(' '), rest.size());
    std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    ++field;
    if (field == kState) {
      out.state = value.front();
    } else if (field == kPgrp) {
      auto pgrp = ParseInt64(value);
      if (!pgrp) return std::nullopt;
      out.pgrp = *pgrp;
    } else if (field == kStartTime) {
      if (!ParseInt64(value)) return std::nullopt;
      out.startTicks = value;
    }
  }
  if (out.startTicks.empty()) return std::nullopt;
  return out;
}

bool isZombie(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

std::string BootID() {
  static const std::string id = [] {
    auto text = ReadFileTail("/proc/sys/kernel/random/boot_id", 256);
    return text ? std::string(TrimSpace(*text)) : std::string();
  }();
  return id;
}

Result<std::optional<ProcessStatus>> ReadProcessStatus(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string path = fmt::format("/proc/{}/stat", pid);
  auto text = ReadFileTail(path, kStatMaxBytes);
  if (!text) {
    if (provablyNone(pid)) return std::nullopt;
    return Fail(text.error());
  }
  auto fields = parseStat(*text);
  if (!fields) return Fail(fmt::format("read {}: unexpected format", path));
  // The ticks count from boot; with the boot's identity the token also differs for a process
  // with the same pid and tick count after a restart of the machine.
  std::string start = BootID().empty() ? std::string(fields->startTicks)
                                       : fmt::format("{}:{}", BootID(), fields->startTicks);
  return ProcessStatus{std::move(start), isZombie(fields->state)};
}

// A group's members are found by reading every process's stat: Linux has no call that lists a
// group, and kill(-pgid, 0) succeeds while only zombies are left in it.
bool ProcessGroupAlive(pid_t pgid) {
  if (pgid <= 0 || provablyNone(-pgid)) return false;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool alive = false;
  while (!alive) {
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    auto pid = ParseInt64(entry->d_name);
    if (!pid || *pid <= 0) continue;
    auto text = ReadFileTail(fmt::format("/proc/{}/stat", *pid), kStatMaxBytes);
    if (!text) continue;  // ended meanwhile
    auto fields = parseStat(*text);
    alive = fields && fields->pgrp == pgid && !isZombie(fields->state);
  }
  ::closedir(dir);
  return alive;
}

#endif

}  // namespace lurvik::core
