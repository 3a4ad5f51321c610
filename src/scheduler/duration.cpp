#include "scheduler/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace lurvik::scheduler {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits. Empty optional on overflow past 2^63.
std::optional<uint64_t> leadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes the digits after a decimal point. Digits beyond what 63 bits can hold are consumed but
// ignored: they cannot change a nanosecond count.
struct Fraction {
  uint64_t value = 0;
  double scale = 1;
};
Fraction leadingFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (f.value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f.value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    f.value = y;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

std::optional<uint64_t> unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace

core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return core::Fail(fmt::format("invalid duration {}", core::Quote(text))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    size_t before = s.size();
    std::optional<uint64_t> whole = leadingInt(s);
    if (!whole) return invalid();
    bool pre = before != s.size();
    bool post = false;
    Fraction frac;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      frac = leadingFraction(s);
      post = before != s.size();
    }
    if (!pre && !post) return invalid();  // "." alone

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) {
      return core::Fail(fmt::format("missing unit in duration {}", core::Quote(text)));
    }
    std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> scale = unitNanos(unit);
    if (!scale) {
      return core::Fail(
          fmt::format("unknown unit {} in duration {}", core::Quote(unit), core::Quote(text)));
    }
    uint64_t v = *whole;
    if (v > kLimit / *scale) return invalid();
    v *= *scale;
    if (frac.value > 0) {
      // The fraction goes through a double, so 1.1s is 1100000000ns as its decimal text says,
      // to the precision a duration can have.
      v += static_cast<uint64_t>(static_cast<double>(frac.value) *
                                 (static_cast<double>(*scale) / frac.scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (negative) {
    return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

}  // namespace lurvik::scheduler
