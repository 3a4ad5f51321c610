// Process entry: reads the configuration, creates the process logger, and either runs the daemon
// until SIGINT or SIGTERM (no arguments) or dispatches a command ("service install|uninstall").
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "core/context.h"
#include "core/log.h"
#include "core/posix.h"
#include "core/process_limits.h"
#include "core/syserror.h"
#include "osservice/command.h"

namespace lurvik {
namespace {

using namespace std::chrono_literals;
using core::Status;

constexpr auto kStopBudget = 10s;

// The wake-up pipe of the main task: the signal handler and the run task each write one byte.
int wakeFds[2] = {-1, -1};
constexpr char kSignalByte = 's';
constexpr char kResultByte = 'r';

extern "C" void onSignal(int) {
  int saved = errno;
  char b = kSignalByte;
  // A full pipe means a wake-up is already pending; more bytes are not needed.
  (void)!::write(wakeFds[1], &b, 1);
  errno = saved;
}

void setSignalHandling(bool takeOver) {
  struct sigaction sa {};
  sa.sa_handler = takeOver ? onSignal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The one-slot result of the run task. It outlives runDaemon: the task may still be running when
// the process ends.
struct RunResult {
  std::mutex mu;
  std::optional<Status> status;
};

Status runDaemon(const config::Config& cfg, const core::Logger& logger) {
  if (auto made = core::MakePipe(wakeFds); !made) return core::Fail(made.error());
  for (int fd : wakeFds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Signals are taken over before assembly: a stop requested while the database is opened, or
  // while Run is still starting services, waits in the pipe and is applied once the App can stop
  // in order, instead of killing the process half-started.
  setSignalHandling(true);

  auto assembled = app::App::New(cfg, logger);
  if (!assembled) {
    setSignalHandling(false);
    return core::Fail(assembled.error());
  }
  // The App is never destroyed: after a stop that ran out of budget its threads may still use it,
  // and the process ends right after this function returns.
  app::App* application = assembled->release();

  auto result = std::make_shared<RunResult>();
  std::thread([application, result] {
    Status st = application->Run();
    {
      std::lock_guard lk(result->mu);
      result->status = std::move(st);
    }
    char b = kResultByte;
    (void)!::write(wakeFds[1], &b, 1);
  }).detach();

  for (;;) {
    char b = 0;
    ssize_t n = ::read(wakeFds[0], &b, 1);
    if (n < 0 && errno == EAGAIN) {
      struct pollfd pfd {
        wakeFds[0], POLLIN, 0
      };
      ::poll(&pfd, 1, -1);
      continue;
    }
    if (n <= 0) continue;
    if (b == kResultByte) {
      setSignalHandling(false);
      std::lock_guard lk(result->mu);
      return *result->status;
    }
    break;
  }

  // Signals arriving from here on only write to the pipe, which nobody reads: a second signal is
  // absorbed instead of cutting the stop sequence short.
  logger.Info("shutdown signal received");
  Status stopped;
  {
    auto [budget, release] = core::WithTimeout(core::Context::Background(), kStopBudget);
    stopped = application->Shutdown(budget);
  }
  setSignalHandling(false);
  return stopped;
}

int realMain(int argc, char** argv) {
  core::TuneAllocator();
  config::Config cfg = config::FromEnv();
  core::Logger logger;
  if (argc <= 1) {
    if (auto st = runDaemon(cfg, logger); !st) {
      logger.Error("daemon stopped with error", {{"error", st.error()}});
      return 1;
    }
    return 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = osservice::runCommand(cfg, logger, args); !st) {
    logger.Error("command failed", {{"error", st.error()}});
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace lurvik

int main(int argc, char** argv) {
  int code = lurvik::realMain(argc, argv);
  // Threads of a stop that ran out of budget may still be running; ending the process without
  // running destructors keeps them from touching freed state.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
