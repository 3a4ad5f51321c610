#include "osservice/service.h"

#include "osservice/launchd.h"

namespace lurvik::osservice {

core::Status Install(const config::Config& cfg) { return installLaunchd(cfg); }

core::Status Uninstall(const config::Config& cfg) { return uninstallLaunchd(cfg); }

}  // namespace lurvik::osservice
