// Small text helpers shared by the API's decoding and validation: UTF-8 decoding that turns every
// invalid byte into U+FFFD, and trimming of Unicode white space. Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace lurvik::api {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence at the start of s (which must not be empty). An invalid or
// truncated sequence (overlong forms, surrogates and values above U+10FFFF included) gives
// U+FFFD with a width of one byte.
char32_t decodeRune(std::string_view s, size_t* width);

// Whether r is Unicode white space: tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpace(char32_t r);

// s without its leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

}  // namespace lurvik::api
