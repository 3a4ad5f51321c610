#include "runner/trim.h"

namespace lurvik::runner {

namespace {

// The UTF-8 forms of the white space outside ASCII. UTF-8 is self-synchronising, so a match at
// either end of the text is always a whole character.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Width of the white-space character s starts with (front) or ends with (!front); 0 for none.
size_t spaceWidth(std::string_view s, bool front) {
  if (s.empty()) return 0;
  if (asciiSpace(front ? s.front() : s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spaceWidth(s, true)) s.remove_prefix(n);
  while (size_t n = spaceWidth(s, false)) s.remove_suffix(n);
  return s;
}

}  // namespace lurvik::runner
