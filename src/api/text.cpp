#include "api/text.h"

namespace lurvik::api {

char32_t decodeRune(std::string_view s, size_t* width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  *width = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacementChar;
  }
  if (s.size() < n) return kReplacementChar;
  for (size_t i = 1; i < n; ++i) {
    unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return kReplacementChar;
    r = (r << 6) | (c & 0x3F);
  }
  *width = n;
  return r;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t first = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t width;
    char32_t r = decodeRune(s.substr(i), &width);
    // A bad byte decodes as U+FFFD, which is not white space: it stays.
    if (!isSpace(r)) {
      if (first == s.size()) first = i;
      end = i + width;
    }
    i += width;
  }
  if (first == s.size()) return {};
  return s.substr(first, end - first);
}

}  // namespace lurvik::api
