// Durations written as a sequence of decimal numbers with units ("90s", "1h30m", "1.5h",
// "500ms"), the form accepted after "@every " in a schedule. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"

namespace lurvik::scheduler {

// Parses an optionally signed sequence of decimal numbers (with optional fraction), each followed
// by a unit among "ns", "us", "µs", "μs", "ms", "s", "m", "h"; "0" alone is also accepted. The
// result must fit in a signed 64-bit count of nanoseconds. Errors read
// `invalid duration "TEXT"`, `missing unit in duration "TEXT"` or
// `unknown unit "UNIT" in duration "TEXT"`.
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace lurvik::scheduler
