#include "runner/shell_process.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "core/awake_clock.h"
#include "core/posix.h"
#include "core/syserror.h"

extern char** environ;

namespace lurvik::runner {

namespace {

using Clock = core::AwakeClock;
using std::chrono::milliseconds;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

core::Result<Pipe> makePipe() {
  int fds[2];
  if (auto made = core::MakePipe(fds); !made) return core::Fail(made.error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Starts /bin/sh -c command as the leader of a new process group, stdin from the null device,
// stdout and stderr on outFd. Returns 0 and the pid, or an errno value.
int spawnShell(const std::string& command, int outFd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                core::SpawnCloseOthersFlag();
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  // The daemon may block signals on its threads or ignore SIGPIPE for its sockets; a command
  // must start with the ordinary dispositions, or pipelines such as "yes | head" misbehave.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2,
                  SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>(command.c_str()), nullptr};
  int rc = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

ShellExit describeExit(int status) {
  ShellExit out;
  out.error = core::ExitStatusText(status);
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
    out.success = out.exitCode == 0;
  } else if (WIFSIGNALED(status)) {
    out.exitCode = -1;
  }
  return out;
}

ShellExit startFailure(std::string error) {
  ShellExit out;
  out.exitCode = 1;
  out.error = std::move(error);
  return out;
}

}  // namespace

// One thread does everything for a run: it reads the pipe, notices the end of the context
// through a wake-up pipe written by the context's callback, kills the group, and reaps the shell
// with non-blocking waits. Because the same thread both kills and reaps, a kill can never reach a
// process id that was reaped and reused meanwhile, which a separate waiting thread could not
// rule out without platform-specific calls.
ShellExit RunShellCommand(const core::Context& ctx, const std::string& command,
                          const OutputSink& sink, const ShellOptions& options) {
  if (ctx.Done()) return startFailure(ctx.Err()->Message());
  if (command.find('\0') != std::string::npos) {
    return startFailure("start /bin/sh: " + core::ErrnoText(EINVAL));
  }

  auto out = makePipe();
  if (!out) return startFailure(fmt::format("start /bin/sh: {}", out.error().Message()));
  auto wake = makePipe();
  if (!wake) return startFailure(fmt::format("start /bin/sh: {}", wake.error().Message()));
  setNonBlocking(out->read.get());
  setNonBlocking(wake->read.get());
  setNonBlocking(wake->write.get());

  pid_t pid = -1;
  int rc = spawnShell(command, out->write.get(), &pid);
  out->write.Reset();  // the shell's copy is the only writer left
  if (rc != 0) return startFailure("start /bin/sh: " + core::ErrnoText(rc));
  if (options.onStarted) options.onStarted(pid);

  // Declared after the pipes so that it is unregistered before they close.
  core::Subscription onEnd = ctx.OnDone([fd = wake->write.get()] {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  });

  ShellExit result;
  bool reaped = false;
  bool killed = false;
  bool exitKnown = false;
  int status = 0;
  Clock::time_point drainUntil;

  auto killGroup = [&] {
    if (killed || reaped) return;
    killed = true;
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  };
  auto tryReap = [&] {
    if (reaped) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;
    reaped = true;
    drainUntil = Clock::now() + options.drainLimit;
    if (r == pid) {
      status = st;
      exitKnown = true;
    } else {
      // Someone else reaped the shell (SIGCHLD ignored process-wide): no exit information.
      result.error = "wait /bin/sh: " + core::ErrnoText(errno);
    }
  };
  auto deliver = [&](std::string_view bytes) {
    if (result.outputError || !sink) return;
    if (auto st = sink(bytes); !st) result.outputError = st.error();
  };

  char buf[64 * 1024];
  while (out->read.open()) {
    pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {wake->read.get(), POLLIN, 0}};
    // The wake-up only matters while there is a shell to kill.
    nfds_t nfds = (reaped || killed) ? 1 : 2;
    int timeout;
    if (reaped) {
      auto left = std::chrono::ceil<milliseconds>(drainUntil - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
    } else {
      // A shell that ended while a background process holds the pipe produces no event on the
      // pipe, so its exit is checked for at this interval.
      timeout = killed ? 10 : 100;
    }
    int n = ::poll(fds, nfds, timeout);
    if (n < 0 && errno != EINTR) {
      killGroup();
      out->read.Reset();
      break;
    }
    if (n > 0 && nfds == 2 && (fds[1].revents & POLLIN)) {
      char drain[16];
      while (::read(wake->read.get(), drain, sizeof drain) > 0) {
      }
      killGroup();
    }
    if (n > 0 && fds[0].revents != 0) {
      ssize_t got = ::read(out->read.get(), buf, sizeof buf);
      if (got > 0) {
        deliver(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        out->read.Reset();
      }
    }
    tryReap();
    if (reaped && out->read.open() && Clock::now() >= drainUntil) out->read.Reset();
  }

  // The pipe is closed; the shell usually follows within microseconds. Wait with short, growing
  // pauses that still notice the end of the context and kill the group.
  auto pause = std::chrono::microseconds(20);
  for (tryReap(); !reaped; tryReap()) {
    if (killed) {
      std::this_thread::sleep_for(pause);
    } else if (ctx.WaitFor(pause)) {
      killGroup();
    }
    pause = std::min<std::chrono::microseconds>(pause * 2, milliseconds(20));
  }

  if (!exitKnown) return result;
  ShellExit exit = describeExit(status);
  exit.outputError = std::move(result.outputError);
  return exit;
}

}  // namespace lurvik::runner
