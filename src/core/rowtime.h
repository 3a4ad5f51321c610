// Instants and their text forms. A row time is the canonical stored form of an instant: UTC,
// RFC 3339, the nanoseconds with trailing zeros removed (no point for a whole second), "Z". One
// instant has exactly one row time, so stored times compare as text. The seconds form (RFC 3339
// to the second, UTC) is for times the system computes and reports rather than stores.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lurvik::core {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string FormatRowTime(Instant t);
// RFC 3339 to the second in UTC ("2026-03-03T18:59:54Z"); the fraction is dropped.
std::string FormatSeconds(Instant t);
// Parses RFC 3339 with an optional fraction of one to nine digits and "Z" or a numeric offset.
Result<Instant> ParseRowTime(std::string_view text);

}  // namespace lurvik::core
