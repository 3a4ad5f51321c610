// The per-user launchd agent: installing writes the agent's property list into
// ~/Library/LaunchAgents, freezing the configuration into the agent's environment, and has
// launchctl (found through PATH) reload it; uninstalling unloads it and deletes the file. Neither
// touches the data directory beyond creating it. Blocking; the functions read HOME and the working
// directory, so they belong on the main thread of a short-lived command.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "osservice/executable_path.h"

namespace lurvik::osservice {

// Where the installer learns the executable to start; serviceExecutablePath except in tests.
using ExecutablePathFunc = std::function<core::Result<std::string>()>;

// Writes the agent file (mode 0644) and reloads the agent. Fails with "$HOME is not defined", a
// file-system error for the LaunchAgents directory or the agent file, the executable-path error,
// or "launchctl_load_failed: <failure> (<output>)". A failed load leaves the file in place.
core::Status installLaunchd(const config::Config& cfg,
                            const ExecutablePathFunc& executablePath = serviceExecutablePath);

// Unloads the agent (ignoring the outcome) and deletes its file; a missing file is success.
core::Status uninstallLaunchd(const config::Config& cfg);

// home/Library/LaunchAgents/<label>.plist, cleaned.
std::string agentPlistPath(const std::string& home, const std::string& label);

// path made absolute against the current working directory and cleaned; path unchanged when the
// working directory cannot be determined.
std::string absOrOriginal(const std::string& path);

}  // namespace lurvik::osservice
