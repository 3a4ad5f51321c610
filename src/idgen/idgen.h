// Row identifiers: a kind prefix ("job", "run", "evt"), an underscore and 24 lowercase hex digits
// encoding 12 bytes from the operating system's cryptographically secure random source. They
// carry no order and no time, and nothing parses them. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lurvik::idgen {

// A new identifier such as "job_0f1e2d3c4b5a69788796a5b4". Fails only when the random source
// fails; callers then write nothing.
core::Result<std::string> New(std::string_view prefix);

}  // namespace lurvik::idgen
