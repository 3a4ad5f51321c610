// Completion scripts for bash and zsh, written from the client's own list of commands and flags,
// so they never fall behind the commands. Commands whose first argument is a job complete the
// names of the daemon's jobs by asking the client itself ("lurvik jobs --names"). Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lurvik::cli {

struct CommandSpec {
  std::string name;
  std::string description;
  std::vector<std::string> flags;  // "--json", "-n", ...
  bool takesJob = false;
};

// The script for shell ("bash" or "zsh"), or an error naming the shells there are.
core::Result<std::string> CompletionScript(std::string_view shell,
                                           const std::vector<CommandSpec>& commands,
                                           const std::vector<std::string>& globalFlags);

}  // namespace lurvik::cli
