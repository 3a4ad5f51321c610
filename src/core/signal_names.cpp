#include "core/signal_names.h"

#include <fmt/format.h>
#include <signal.h>

namespace lurvik::core {

namespace {

struct SignalEntry {
  int sig;
  const char* name;
};

// Keyed by the symbolic constants, whose numbers differ between macOS and Linux.
constexpr SignalEntry kSignals[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent i/o condition"},
    {SIGXCPU, "cpu time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGIO, "i/o possible"},
    {SIGSYS, "bad system call"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "stack fault"},
#endif
#ifdef SIGPWR
    {SIGPWR, "power failure"},
#endif
#ifdef SIGEMT
    {SIGEMT, "emt trap"},
#endif
#ifdef SIGINFO
    {SIGINFO, "information request"},
#endif
};

}  // namespace

std::string SignalName(int sig) {
  for (const auto& entry : kSignals) {
    if (entry.sig == sig) return entry.name;
  }
  return fmt::format("signal {}", sig);
}

}  // namespace lurvik::core
