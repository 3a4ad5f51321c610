// Starting helper processes the way the daemon starts its shells: each as the leader of a new
// process group, so that tests can tell groups apart and signal one whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lurvik::testutil {

// Starts argv (argv[0] a path) as the leader of a new process group, in this process's
// environment; the caller reaps it. -1 when it cannot be started.
pid_t SpawnGroupLeader(const std::vector<std::string>& argv);

}  // namespace lurvik::testutil
