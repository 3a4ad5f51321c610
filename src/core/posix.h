// Process plumbing shared by everything that starts a program or wakes a thread through a pipe:
// close-on-exec pipes and the text of a wait status. Thread-safe.
#pragma once

#include <string>

#include "core/error.h"

namespace lurvik::core {

// Creates a pipe with both ends close-on-exec, so that no process started meanwhile by another
// thread inherits them and holds the pipe open. Where the system can, the flag is set atomically
// with the creation; elsewhere (macOS) it is set right after, and spawns there close every
// descriptor they were not told to keep. Fails with "pipe: <reason>".
Status MakePipe(int fds[2]);

// The posix_spawn flag that closes, in the child, every descriptor it was not handed
// (POSIX_SPAWN_CLOEXEC_DEFAULT, macOS); 0 elsewhere, where every descriptor the daemon opens is
// close-on-exec from its creation.
short SpawnCloseOthersFlag();

// The text of a wait status that is not a clean exit: "exit status N" for a non-zero exit,
// "signal: <name>" for a signal (with " (core dumped)" when a core was written), "wait status N"
// for anything else; "" for exit status 0.
std::string ExitStatusText(int status);

}  // namespace lurvik::core
