// Trimming of Unicode white space, as everywhere else in the system: a command or directory
// surrounded by, say, no-break spaces is treated like one surrounded by blanks.
#pragma once

#include <string_view>

namespace lurvik::runner {

// s without its leading and trailing Unicode white space (tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace lurvik::runner
