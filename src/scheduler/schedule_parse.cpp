// Parsing of schedule text. The messages are part of what users see (the API reports them through
// the scheduler's reload error), so their wording is fixed.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "core/tz.h"
#include "scheduler/duration.h"
#include "scheduler/schedule.h"

namespace lurvik::scheduler {
namespace {

struct Bounds {
  uint64_t min;
  uint64_t max;
  // Three-letter names, index = value, or empty.
  std::vector<std::string_view> names;
};

const Bounds kMinute{0, 59, {}};
const Bounds kHour{0, 23, {}};
const Bounds kDayOfMonth{1, 31, {}};
const Bounds kMonth{
    1,
    12,
    {"", "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}};
const Bounds kDayOfWeek{0, 6, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}};

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && core::IsAsciiSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !core::IsAsciiSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A signed decimal integer with an optional sign, in the range of int64.
core::Result<int64_t> parseInt(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return core::Fail(
        fmt::format("failed to parse int from {}: parsing {}: {}", text, core::Quote(text), why));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (overflow) continue;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A non-negative value: an integer, or a name where the field has names.
core::Result<uint64_t> parseValue(std::string_view text, const Bounds& b, std::string_view item) {
  if (!b.names.empty() && text.size() == 3) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (size_t i = 0; i < b.names.size(); ++i) {
      if (b.names[i] == lower) return i;
    }
  }
  core::Result<int64_t> n = parseInt(text);
  if (!n) return core::Fail(n.error());
  if (*n < 0) return core::Fail(fmt::format("negative number ({}) not allowed: {}", *n, item));
  return static_cast<uint64_t>(*n);
}

struct Item {
  uint64_t bits = 0;
  bool star = false;  // "*" or "?" without a step above one
};

core::Result<Item> parseItem(std::string_view item, const Bounds& b) {
  std::vector<std::string_view> rangeAndStep = split(item, '/');
  std::vector<std::string_view> lowAndHigh = split(rangeAndStep[0], '-');
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t step = 1;
  bool star = false;

  if (rangeAndStep[0] == "*" || rangeAndStep[0] == "?") {
    start = b.min;
    end = b.max;
    star = true;
  } else {
    core::Result<uint64_t> low = parseValue(lowAndHigh[0], b, item);
    if (!low) return core::Fail(low.error());
    start = end = *low;
    if (lowAndHigh.size() == 2) {
      core::Result<uint64_t> high = parseValue(lowAndHigh[1], b, item);
      if (!high) return core::Fail(high.error());
      end = *high;
    } else if (lowAndHigh.size() > 2) {
      return core::Fail(fmt::format("too many hyphens: {}", item));
    }
  }

  if (rangeAndStep.size() == 2) {
    core::Result<int64_t> n = parseInt(rangeAndStep[1]);
    if (!n) return core::Fail(n.error());
    if (*n < 0) return core::Fail(fmt::format("negative number ({}) not allowed: {}", *n, item));
    step = static_cast<uint64_t>(*n);
    // A single value with a step runs to the end of the field: 5/15 is 5-59/15.
    if (!star && lowAndHigh.size() == 1) end = b.max;
    if (step > 1) star = false;
  } else if (rangeAndStep.size() > 2) {
    return core::Fail(fmt::format("too many slashes: {}", item));
  }

  if (start < b.min) {
    return core::Fail(
        fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, item));
  }
  if (end > b.max) {
    return core::Fail(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, item));
  }
  if (start > end) {
    return core::Fail(
        fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, item));
  }
  if (step == 0) {
    return core::Fail(fmt::format("step of range should be a positive number: {}", item));
  }
  Item out;
  out.star = star;
  for (uint64_t v = start; v <= end; v += step) out.bits |= uint64_t{1} << v;
  return out;
}

core::Result<Item> parseField(std::string_view field, const Bounds& b) {
  Item out;
  for (std::string_view item : split(field, ',')) {
    core::Result<Item> one = parseItem(item, b);
    if (!one) return one;
    out.bits |= one->bits;
    out.star = out.star || one->star;
  }
  return out;
}

core::Result<FieldSet> parseFields(std::string_view schedule) {
  std::vector<std::string_view> fields = splitFields(schedule);
  if (fields.size() != 5) {
    return core::Fail(fmt::format("expected exactly {} fields, found {}: [{}]", 5, fields.size(),
                                  fmt::join(fields, " ")));
  }
  FieldSet set;
  core::Result<Item> f = parseField(fields[0], kMinute);
  if (!f) return core::Fail(f.error());
  set.minutes = f->bits;
  if (f = parseField(fields[1], kHour); !f) return core::Fail(f.error());
  set.hours = static_cast<uint32_t>(f->bits);
  if (f = parseField(fields[2], kDayOfMonth); !f) return core::Fail(f.error());
  set.daysOfMonth = static_cast<uint32_t>(f->bits);
  set.daysOfMonthStar = f->star;
  if (f = parseField(fields[3], kMonth); !f) return core::Fail(f.error());
  set.months = static_cast<uint16_t>(f->bits);
  if (f = parseField(fields[4], kDayOfWeek); !f) return core::Fail(f.error());
  set.daysOfWeek = static_cast<uint8_t>(f->bits);
  set.daysOfWeekStar = f->star;
  return set;
}

FieldSet everyDay(uint64_t minutes, uint32_t hours) {
  FieldSet s;
  s.minutes = minutes;
  s.hours = hours;
  s.daysOfMonth = 0xFFFFFFFEu;  // 1-31
  s.months = 0x1FFE;            // 1-12
  s.daysOfWeek = 0x7F;          // 0-6
  s.daysOfMonthStar = true;
  s.daysOfWeekStar = true;
  return s;
}

constexpr std::string_view kEvery = "@every ";

}  // namespace

core::Result<Schedule> ParseSchedule(std::string_view expr) {
  if (expr.empty()) return core::Fail("empty spec string");
  Schedule out;
  if (expr.starts_with("TZ=") || expr.starts_with("CRON_TZ=")) {
    size_t eq = expr.find('=');
    size_t blank = expr.find(' ');
    // Without a blank the whole rest is the zone name and the schedule is empty.
    std::string_view name =
        blank == std::string_view::npos ? expr.substr(eq + 1) : expr.substr(eq + 1, blank - eq - 1);
    core::Result<const date::time_zone*> zone = core::LoadLocation(name);
    if (!zone) {
      return core::Fail(fmt::format("provided bad location {}: {}", name, zone.error().Message()));
    }
    out.zone_ = *zone;
    expr = blank == std::string_view::npos ? std::string_view()
                                           : core::TrimAsciiSpace(expr.substr(blank));
  }

  if (expr.starts_with("@")) {
    FieldSet f;
    if (expr == "@yearly" || expr == "@annually") {
      f = everyDay(1, 1);
      f.daysOfMonth = 1u << 1;
      f.months = 1u << 1;
      f.daysOfMonthStar = false;
    } else if (expr == "@monthly") {
      f = everyDay(1, 1);
      f.daysOfMonth = 1u << 1;
      f.daysOfMonthStar = false;
    } else if (expr == "@weekly") {
      f = everyDay(1, 1);
      f.daysOfWeek = 1u << 0;
      f.daysOfWeekStar = false;
    } else if (expr == "@daily" || expr == "@midnight") {
      f = everyDay(1, 1);
    } else if (expr == "@hourly") {
      f = everyDay(1, 0xFFFFFF);
    } else if (expr.starts_with(kEvery)) {
      core::Result<std::chrono::nanoseconds> d = ParseDuration(expr.substr(kEvery.size()));
      if (!d) {
        return core::Fail(
            fmt::format("failed to parse duration {}: {}", expr, d.error().Message()));
      }
      // Intervals are whole seconds, and never shorter than one.
      out.interval_ =
          std::max(std::chrono::floor<std::chrono::seconds>(*d), std::chrono::seconds{1});
      return out;
    } else {
      return core::Fail(fmt::format("unrecognized descriptor: {}", expr));
    }
    out.setFields(f);
    return out;
  }

  core::Result<FieldSet> fields = parseFields(expr);
  if (!fields) return core::Fail(fields.error());
  out.setFields(*fields);
  return out;
}

}  // namespace lurvik::scheduler
