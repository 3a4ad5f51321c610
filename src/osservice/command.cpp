#include "osservice/command.h"

#include <fmt/format.h>

#include "osservice/service.h"

namespace lurvik::osservice {

core::Status runCommand(const config::Config& cfg, const core::Logger& logger,
                        std::span<const std::string> args) {
  const std::string first = args.empty() ? std::string() : args[0];
  if (first != "service") {
    return core::Fail(fmt::format("unsupported command {}", core::Quote(first)));
  }
  if (args.size() < 2) return core::Fail("usage: daemon service <install|uninstall>");
  const std::string& action = args[1];
  if (action == "install") {
    if (auto done = Install(cfg); !done) return done;
    logger.Info("service installed",
                {{"service_name", cfg.ServiceName}, {"service_label", cfg.ServiceLabel}});
    return {};
  }
  if (action == "uninstall") {
    if (auto done = Uninstall(cfg); !done) return done;
    logger.Info("service uninstalled",
                {{"service_name", cfg.ServiceName}, {"service_label", cfg.ServiceLabel}});
    return {};
  }
  return core::Fail(fmt::format("unsupported service command {}", core::Quote(action)));
}

}  // namespace lurvik::osservice
