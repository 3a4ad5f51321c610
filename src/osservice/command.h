// Dispatch of the command words given after the program name ("service install", "service
// uninstall"). Running the daemon itself (no words at all) is the entry point's business and not
// handled here. Blocking; for the main thread.
#pragma once

#include <span>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/log.h"

namespace lurvik::osservice {

// Runs the command named by args (the words after the program name). Words are compared exactly;
// only the first two count. On success of a service command logs INFO "service installed" or
// "service uninstalled" with "service_name" and "service_label". Fails with
// "usage: daemon service <install|uninstall>", "unsupported service command %q",
// "unsupported command %q", or the install/uninstall error unchanged; failures are not logged
// here (the caller logs "command failed").
core::Status runCommand(const config::Config& cfg, const core::Logger& logger,
                        std::span<const std::string> args);

}  // namespace lurvik::osservice
