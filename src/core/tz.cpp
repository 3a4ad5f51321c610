#include "core/tz.h"

#include <mutex>

namespace lurvik::core {

Result<const date::time_zone*> LoadLocation(std::string_view name) {
  // The database is read once, on first use; lookups after that only search its zone list, so a
  // name can never reach the file system as a path.
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    try {
      (void)date::get_tzdb();
    } catch (const std::exception&) {
    }
  });
  try {
    if (name.empty() || name == "UTC") return date::locate_zone("UTC");
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Fail(fmt::format("unknown time zone {}", name));
  }
}

}  // namespace lurvik::core
