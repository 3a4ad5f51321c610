// Running a short-lived system program to completion, the way the service installer runs
// launchctl: the program is found through PATH, inherits the environment, reads /dev/null and
// has its standard output and standard error either captured together or discarded. Blocking;
// safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace lurvik::osservice {

// Runs name with args and waits for it. With output non-null, standard output and standard error
// are captured together into *output (also when the run fails); otherwise both are discarded.
// Fails with `exec: "name": executable file not found in $PATH` (or another start-up error) when
// the program cannot be started, "exit status N" when it ends with a non-zero status and
// "signal: <name>" when a signal ends it.
core::Status RunProgram(const std::string& name, const std::vector<std::string>& args,
                        std::string* output);

}  // namespace lurvik::osservice
