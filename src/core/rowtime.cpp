#include "core/rowtime.h"

#include <date/date.h>

#include <cctype>
#include <optional>
#include <utility>

namespace lurvik::core {

using namespace std::chrono;

namespace {

// Writes v as exactly n decimal digits, zero-padded, at p.
void putDigits(char* p, int64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

// Listings format a time or two per row, so this takes no format string. An Instant's years
// (1677 to 2262) always have four digits.
std::string FormatWhole(sys_seconds secs) {
  auto day = floor<days>(secs);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> hms{secs - day};
  std::string out = "0000-00-00T00:00:00";
  putDigits(&out[0], int(ymd.year()), 4);
  putDigits(&out[5], unsigned(ymd.month()), 2);
  putDigits(&out[8], unsigned(ymd.day()), 2);
  putDigits(&out[11], hms.hours().count(), 2);
  putDigits(&out[14], hms.minutes().count(), 2);
  putDigits(&out[17], hms.seconds().count(), 2);
  return out;
}

// Splits t into its whole second and the nanoseconds past it. Done on the count, because the
// whole second of the earliest instants lies before the earliest instant itself and converting
// it back to nanoseconds would overflow.
std::pair<sys_seconds, int64_t> splitSecond(Instant t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  return {sys_seconds(seconds(secs)), nanos};
}

// The instant secs + nanos, or nothing when an Instant cannot hold it.
std::optional<Instant> joinSecond(sys_seconds secs, int64_t nanos) {
  // Below zero the sum is built from the second after, so that the first partial second of the
  // range, whose whole second alone is out of range, is still reached.
  int64_t s = secs.time_since_epoch().count();
  int64_t base, total;
  if (s < 0) {
    ++s;
    nanos -= 1'000'000'000;
  }
  if (__builtin_mul_overflow(s, int64_t{1'000'000'000}, &base) ||
      __builtin_add_overflow(base, nanos, &total)) {
    return std::nullopt;
  }
  return Instant(nanoseconds(total));
}

}  // namespace

std::string FormatRowTime(Instant t) {
  auto [secs, nanos] = splitSecond(t);
  std::string out = FormatWhole(secs);
  if (nanos != 0) {
    char frac[9];
    putDigits(frac, nanos, 9);
    int digits = 9;
    while (frac[digits - 1] == '0') --digits;
    out += '.';
    out.append(frac, static_cast<size_t>(digits));
  }
  out += 'Z';
  return out;
}

std::string FormatSeconds(Instant t) { return FormatWhole(splitSecond(t).first) + "Z"; }

Result<Instant> ParseRowTime(std::string_view text) {
  auto bad = [&] {
    return Fail(fmt::format("parsing time {}: invalid RFC 3339 time", Quote(text)));
  };
  size_t pos = 0;
  auto digits = [&](size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, s;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d) ||
      !expect('T') || !digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') ||
      !digits(2, s)) {
    return bad();
  }
  int64_t nanos = 0;
  if (expect('.')) {
    size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? text[start + i] - '0' : 0);
  }
  int offsetSec = 0;
  if (!expect('Z')) {
    bool neg = text.size() > pos && text[pos] == '-';
    if (!expect('+') && !expect('-')) return bad();
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offsetSec = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  }
  if (pos != text.size()) return bad();
  date::year_month_day ymd{date::year(y), date::month(unsigned(mo)), date::day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  auto secs = date::sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - seconds(offsetSec);
  std::optional<Instant> t = joinSecond(secs, nanos);
  if (!t) return Fail(fmt::format("parsing time {}: out of range", Quote(text)));
  return *t;
}

}  // namespace lurvik::core
