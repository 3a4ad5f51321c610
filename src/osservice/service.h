// Installing and removing the daemon as a per-user launchd agent, for the "service install" and
// "service uninstall" commands. Blocking; meant for the main thread of a short-lived command.
#pragma once

#include "config/config.h"
#include "core/error.h"

namespace lurvik::osservice {

// Installs (or reinstalls) the agent with cfg frozen into its environment and loads it. See
// installLaunchd for the errors.
core::Status Install(const config::Config& cfg);

// Unloads the agent and removes its file; succeeds when nothing was installed.
core::Status Uninstall(const config::Config& cfg);

}  // namespace lurvik::osservice
