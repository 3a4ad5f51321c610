// Small text rules every layer shares: UTF-8 decoding, white-space trimming, decimal integer
// parsing and markup escaping. One definition each, so that an id pasted into the API, a command in
// a job and a number in the environment are read the same way everywhere. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lurvik::core {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence at the start of s (which must not be empty) and sets *width to its
// length in bytes. An invalid or truncated sequence (overlong forms, surrogates and values above
// U+10FFFF included) gives U+FFFD with a width of one byte, so a caller that steps by *width
// replaces every bad byte on its own.
char32_t DecodeRune(std::string_view s, size_t* width);

// s without its leading and trailing Unicode white space: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000. Bytes that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// s without its leading and trailing ASCII white space (tab, line feed, vertical tab, form feed,
// carriage return, space). For texts that are ASCII by construction: cron expressions and the
// output of system tools.
std::string_view TrimAsciiSpace(std::string_view s);
inline bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// s as a signed 64-bit base-10 integer with an optional sign ("+7", "-3"); nullopt for anything
// else (empty text, white space, a second sign, a fraction, letters, overflow).
std::optional<int64_t> ParseInt64(std::string_view s);

// Appends s to out as HTML or XML text, safe in element content and in quoted attributes: "&",
// "<", ">", '"' and "'" become "&amp;", "&lt;", "&gt;", "&#34;" and "&#39;". Without quotes, the
// two quotation marks stay as they are, which suffices for element content only.
void AppendMarkupEscaped(std::string& out, std::string_view s, bool quotes = true);

}  // namespace lurvik::core
