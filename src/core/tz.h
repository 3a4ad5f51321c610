// Time zones by name over the system's IANA database: "UTC" (and the empty name), "Local" (the
// machine's zone) and IANA names such as "Europe/Berlin". The returned zone lives for the whole
// process. Thread-safe.
#pragma once

#include <date/tz.h>

#include <string_view>

#include "core/error.h"

namespace lurvik::core {

// The zone of that name, or an error "unknown time zone NAME".
Result<const date::time_zone*> LoadLocation(std::string_view name);

}  // namespace lurvik::core
