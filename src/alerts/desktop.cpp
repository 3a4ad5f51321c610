#include "alerts/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/awake_clock.h"
#include "core/posix.h"
#include "core/syserror.h"
#include "core/text.h"

extern char** environ;

namespace lurvik::alerts {

namespace {

// The script reads its title and text from the arguments: nothing the user wrote is ever
// AppleScript source.
constexpr const char* kAppleScript[] = {
    "on run argv",
    "display notification (item 2 of argv) with title (item 1 of argv)",
    "end run",
};

// The first executable file named name in a directory of PATH, or "" when there is none.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

const core::Error& ErrNoDesktopNotifier() {
  static const core::Error e("no desktop notifier found on PATH");
  return e;
}

std::vector<std::string> DesktopCommand(DesktopSystem system, const std::string& title,
                                        const std::string& text) {
  if (system == DesktopSystem::kMacOS) {
    std::vector<std::string> argv = {"osascript"};
    for (const char* line : kAppleScript) {
      argv.push_back("-e");
      argv.push_back(line);
    }
    // What follows the script is the run handler's argv. The title is always ours and never
    // starts with "-", so the options end before it.
    argv.push_back(title);
    argv.push_back(text);
    return argv;
  }
  return {"notify-send", "--app-name=lurvik", "--", title, text};
}

core::Status Desktop::Show(const core::Context& ctx, const std::string& title,
                           const std::string& text) const {
  std::vector<std::string> args = DesktopCommand(system_, title, text);
  std::string program = findOnPath(args[0]);
  if (program.empty()) return core::Fail(ErrNoDesktopNotifier());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | core::SpawnCloseOthersFlag();
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::Fail(core::Errorf("{}: {}", args[0], core::ErrnoText(rc)));

  // Notifiers end within moments; a short poll keeps this free of a second thread or a signal
  // handler, and bounds how long an alert holds its caller.
  auto deadline = core::AwakeClock::now() + timeout_;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      return core::Fail(core::Errorf("{}: wait: {}", args[0], core::ErrnoText(errno)));
    }
    if (ctx.Done() || core::AwakeClock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return core::Fail(core::Errorf("{}: did not finish", args[0]));
    }
    ctx.WaitFor(std::chrono::milliseconds(10));
  }
  std::string failure = core::ExitStatusText(status);
  if (failure.empty()) return {};
  return core::Fail(core::Errorf("{}: {}", args[0], failure));
}

}  // namespace lurvik::alerts
