// Row times. Any text that parses yields an instant whose row time parses back to that instant,
// and text already in row-time form formats back to itself. Any instant (the first 16 bytes, read
// as two nanosecond counts) formats to a row time that parses back to it, its seconds form to the
// whole second, and two row times sort as text the way their instants sort in time, except when
// they share the second and one fraction is a prefix of the other: then the shorter text sorts
// last (the letter Z sorts after every digit and after the point).
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/rowtime.h"
#include "fuzz_check.h"

namespace {

using lurvik::core::FormatRowTime;
using lurvik::core::FormatSeconds;
using lurvik::core::Instant;
using lurvik::core::ParseRowTime;
using std::chrono::floor;
using std::chrono::seconds;

void checkFormatted(Instant t) {
  std::string text = FormatRowTime(t);
  auto back = ParseRowTime(text);
  FUZZ_CHECK(back.has_value(), "{} ({} ns) does not parse: {}", text, t.time_since_epoch().count(),
             back ? "" : back.error().Message());
  FUZZ_CHECK(*back == t, "{} parses to {} ns, not {} ns", text, back->time_since_epoch().count(),
             t.time_since_epoch().count());
  // The whole second of the earliest instants lies before the range.
  if (t < Instant::min() + seconds(1)) return;
  std::string whole = FormatSeconds(t);
  auto wholeBack = ParseRowTime(whole);
  FUZZ_CHECK(wholeBack && *wholeBack == floor<seconds>(t), "seconds form {} of {}", whole, text);
  FUZZ_CHECK(whole == FormatRowTime(floor<seconds>(t)), "seconds form {} of {}", whole, text);
}

// The digits after the point, or "" for a whole second.
std::string_view fraction(std::string_view rowTime) {
  size_t dot = rowTime.find('.');
  if (dot == std::string_view::npos) return {};
  return rowTime.substr(dot + 1, rowTime.size() - dot - 2);
}

void checkOrder(Instant a, Instant b) {
  std::string ta = FormatRowTime(a), tb = FormatRowTime(b);
  auto byText = ta <=> tb;
  if (FormatSeconds(a) != FormatSeconds(b)) {
    FUZZ_CHECK(byText == (a <=> b), "{} and {} sort against their instants", ta, tb);
    return;
  }
  std::string_view fa = fraction(ta), fb = fraction(tb);
  if (fa.starts_with(fb) || fb.starts_with(fa)) {
    FUZZ_CHECK(byText == (fb.size() <=> fa.size()), "{} and {}: the shorter sorts last", ta, tb);
  } else {
    FUZZ_CHECK(byText == (a <=> b), "{} and {} sort against their instants", ta, tb);
  }
}

// Row-time form: "Z" last, and a fraction, when there is one, not ending in zero.
bool looksCanonical(std::string_view text) {
  if (!text.ends_with('Z')) return false;
  std::string_view f = fraction(text);
  return text.find('.') == std::string_view::npos || (!f.empty() && f.back() != '0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = ParseRowTime(text)) {
    checkFormatted(*parsed);
    if (looksCanonical(text)) {
      FUZZ_CHECK(FormatRowTime(*parsed) == text, "{} formats back as {}", text,
                 FormatRowTime(*parsed));
    }
  }
  if (size >= 16) {
    int64_t a, b;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 8);
    Instant ia{std::chrono::nanoseconds(a)}, ib{std::chrono::nanoseconds(b)};
    checkFormatted(ia);
    checkOrder(ia, ib);
    // The same second with other nanoseconds, so that the prefix rule is reached often.
    std::chrono::nanoseconds into(static_cast<int64_t>(static_cast<uint64_t>(b) % 1'000'000'000));
    if (ia >= Instant::min() + seconds(1) && floor<seconds>(ia) <= Instant::max() - into) {
      checkOrder(ia, floor<seconds>(ia) + into);
    }
  }
  return 0;
}
