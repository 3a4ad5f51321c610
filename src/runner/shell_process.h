// Runs one command line through /bin/sh and streams what it prints. The shell starts as the
// leader of its own process group, with standard input from the null device and standard output
// and standard error sharing one pipe, so its output arrives interleaved as written. When the
// context ends while the shell runs, the whole group is killed at once (SIGKILL, no grace
// period). Thread-safe: any number of commands may run at once from different threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace lurvik::runner {

// Receives the output in the order it was written. After the sink's first failure no more
// output is handed to it; the pipe is still drained so the command is never blocked on it.
using OutputSink = std::function<core::Status(std::string_view bytes)>;

// How the shell ended.
struct ShellExit {
  bool success = false;  // exited by itself with status 0
  // 0 on success, the exit status when it exited non-zero, -1 when a signal ended it, 1 when
  // there is no exit information (the shell could not be started or waited for).
  int exitCode = 1;
  // "" on success; otherwise "exit status N", "signal: <name>" (with " (core dumped)" when a core
  // was written), or why the shell could not be started or waited for.
  std::string error;
  std::optional<core::Error> outputError;  // the sink's first failure
};

struct ShellOptions {
  // How long output is still read after the shell has ended. A process the command left in the
  // background may hold the pipe open for as long as it lives; it must not hold the run open.
  std::chrono::milliseconds drainLimit{1000};
  // Called on the calling thread as soon as the shell has started, with its pid (also its process
  // group's id), before any output is read. The shell cannot be reaped during the call, so the
  // pid names the shell throughout; the command is already running meanwhile.
  std::function<void(pid_t)> onStarted;
};

// Runs "/bin/sh -c command" in the daemon's working directory and environment, and returns once
// the shell has ended and its output has been read (to the end of the pipe, or until drainLimit
// after the shell ended). Does not start the shell when ctx has already ended. Never throws.
ShellExit RunShellCommand(const core::Context& ctx, const std::string& command,
                          const OutputSink& sink, const ShellOptions& options = {});

}  // namespace lurvik::runner
