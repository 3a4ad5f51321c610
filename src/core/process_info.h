// What the operating system reports about processes this one did not necessarily start: the
// identity of a process's start, whether it has ended but was not reaped (a zombie), and whether
// a process group still has a member that runs. The one place that reads /proc (Linux) or asks
// the kernel's process table (macOS). Stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.h"

namespace lurvik::core {

struct ProcessStatus {
  // When the process started, as an opaque token: two observations of one pid with equal tokens
  // are of the same process, and a pid reused by a later process gives another token. Never empty
  // and free of white space, so it can be stored in a line of text.
  std::string startTime;
  bool zombie = false;  // ended, not yet reaped by its parent
};

// The status of process pid; nullopt when there is no such process. Fails when the process
// exists but the system does not say when it started, so that a caller can never mistake a
// process it cannot see for one that is gone.
Result<std::optional<ProcessStatus>> ReadProcessStatus(pid_t pid);

// The identity of the running boot of the system: it differs after every restart of the machine.
// Empty when the system does not say.
std::string BootID();

// Whether process group pgid has a member that is not a zombie. False once the group is gone or
// holds only zombies; true whenever the group exists and its members cannot be listed.
bool ProcessGroupAlive(pid_t pgid);

}  // namespace lurvik::core
