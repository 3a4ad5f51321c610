// The next-activation search.
//
// The rule it implements: the activation after a reference instant is the earliest whole second
// strictly after it whose wall-clock reading in the schedule's zone matches every field. A local
// time that a daylight-saving change skips never matches; one that it repeats matches twice,
// once per offset.
//
// Walking the wall clock field by field and converting back to instants gets that wrong near
// offset changes (a time inside a gap lands an hour later, a gap at midnight can move a match to
// the wrong day). Instead the search runs over the zone's offset spans: within one span the
// offset is constant, so the wall clock is the instant plus a constant, and the earliest match in
// the span is simply the earliest matching wall-clock time in that span's local range. The first
// span with a match holds the answer. The wall-clock part is a pure calendar search over bit sets
// (no zone involved), which is what makes it fast.
#include <bit>
#include <limits>

#include "scheduler/schedule.h"

namespace lurvik::scheduler {
namespace {

using std::chrono::seconds;

constexpr int64_t kDay = 86400;

// No zone's offset differs from another instant's offset in the same zone by more than this, so
// a later instant never reads a wall clock further back than this from an earlier one.
constexpr int64_t kMaxOffsetSpread = 2 * kDay;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m];
}

// A stretch of time with one offset: [begin, end) in seconds since the epoch.
struct Span {
  int64_t begin;
  int64_t end;
  int64_t offset;
};

// The span holding instant t. Looking a span up in the zone database is a binary search plus a
// string copy; consecutive searches of one thread nearly always stay within a few spans of one
// or two zones, so each thread remembers the last few.
Span spanAt(const date::time_zone* zone, int64_t t) {
  struct Slot {
    const date::time_zone* zone = nullptr;
    Span span{};
  };
  thread_local Slot cache[4];
  thread_local unsigned victim = 0;
  for (const Slot& s : cache) {
    if (s.zone == zone && s.span.begin <= t && t < s.span.end) return s.span;
  }
  date::sys_info info = zone->get_info(date::sys_seconds{seconds{t}});
  Span span{info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(),
            info.offset.count()};
  cache[victim++ % 4] = Slot{zone, span};
  return span;
}

const date::time_zone* machineZone() {
  static const date::time_zone* zone = [] {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return date::locate_zone("UTC");
    }
  }();
  return zone;
}

std::optional<core::Instant> toInstant(int64_t secs) {
  // An Instant counts nanoseconds in 64 bits; activations past its range do not exist for us.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (secs > kMax || secs < -kMax) return std::nullopt;
  return core::Instant{std::chrono::duration_cast<std::chrono::nanoseconds>(seconds{secs})};
}

}  // namespace

// Where a wall-clock search starts: the day (days since 1970-01-01), its date, and the minute of
// the day, rounded up because activations fall on second 0.
struct Schedule::LocalStart {
  int64_t days;
  Civil date;
  unsigned minuteOfDay;
  bool roundedIntoNextDay;

  static LocalStart At(int64_t local) {
    LocalStart s;
    s.days = floorDiv(local, kDay);
    s.minuteOfDay = static_cast<unsigned>((local - s.days * kDay + 59) / 60);
    s.roundedIntoNextDay = s.minuteOfDay == 24 * 60;
    if (s.roundedIntoNextDay) {
      s.minuteOfDay = 0;
      ++s.days;
    }
    s.date = civilFromDays(s.days);
    return s;
  }
};

void Schedule::setFields(const FieldSet& fields) {
  fields_ = fields;
  for (unsigned first = 0; first < 7; ++first) {
    uint32_t mask = 0;
    for (unsigned d = 1; d <= 31; ++d) {
      if (fields.daysOfWeek >> ((first + d - 1) % 7) & 1) mask |= 1u << d;
    }
    dowDays_[first] = mask;
  }
  everyDay_ = fields.daysOfMonthStar && fields.daysOfWeekStar && fields.daysOfWeek == 0x7F &&
              fields.daysOfMonth == 0xFFFFFFFEu;
}

// The days of the month (bits 1-31) that match by the day rule; firstDay is the day number of
// the month's first day.
uint32_t Schedule::dayMask(int64_t year, unsigned month, int64_t firstDay) const {
  const uint32_t valid = ((1u << daysInMonth(year, month)) - 1) << 1;
  if (everyDay_) return valid;
  const unsigned weekday = static_cast<unsigned>((firstDay % 7 + 11) % 7);  // 1970-01-01: Thu
  const uint32_t byDate = fields_.daysOfMonth & valid;
  const uint32_t byWeekday = dowDays_[weekday] & valid;
  if (fields_.daysOfMonthStar || fields_.daysOfWeekStar) return byDate & byWeekday;
  return byDate | byWeekday;
}

// The earliest wall-clock second at or after `start` whose fields all match, in a year not after
// lastYear, as seconds since 1970-01-01 on the local clock.
std::optional<int64_t> Schedule::nextLocal(const LocalStart& start, int64_t lastYear) const {
  int64_t year = start.date.year;
  unsigned month = start.date.month;
  unsigned day = start.date.day;
  unsigned hour = start.minuteOfDay / 60;
  unsigned minute = start.minuteOfDay % 60;
  // Day number of the first of (year, month); kept up to date so that no date is converted
  // back to a day number on the common paths.
  int64_t firstDay = start.days - (day - 1);
  bool firstDayKnown = true;

  const uint16_t months = fields_.months;
  const uint32_t hours = fields_.hours;
  const uint64_t minutes = fields_.minutes;
  for (;;) {
    if (year > lastYear) return std::nullopt;
    if (!(months >> month & 1)) {
      const uint16_t later = static_cast<uint16_t>(months & (0x1FFEu << month) & 0x1FFEu);
      if (later) {
        month = static_cast<unsigned>(std::countr_zero(later));
      } else {
        ++year;
        month = static_cast<unsigned>(std::countr_zero(months));
      }
      day = 1;
      hour = minute = 0;
      firstDayKnown = false;
      continue;
    }
    if (!firstDayKnown) {
      firstDay = daysFromCivil(year, month, 1);
      firstDayKnown = true;
    }
    const uint32_t days = day > 31 ? 0 : dayMask(year, month, firstDay) & (~0u << day);
    if (!days) {
      firstDay += daysInMonth(year, month);
      if (++month > 12) {
        month = 1;
        ++year;
      }
      day = 1;
      hour = minute = 0;
      continue;
    }
    const unsigned matchDay = static_cast<unsigned>(std::countr_zero(days));
    if (matchDay != day) {
      day = matchDay;
      hour = minute = 0;
    }
    const int64_t dayStart = (firstDay + day - 1) * kDay;
    // The first matching hour and minute at or after hour:minute on this day.
    if (hours >> hour & 1) {
      const uint64_t later = minutes & (~uint64_t{0} << minute);
      if (later) return dayStart + hour * 3600 + std::countr_zero(later) * 60;
    }
    const uint32_t laterHours = hours & (~0u << (hour + 1)) & 0xFFFFFFu;
    if (laterHours) {
      return dayStart + std::countr_zero(laterHours) * 3600 + std::countr_zero(minutes) * 60;
    }
    ++day;
    hour = minute = 0;
  }
}

std::optional<core::Instant> Schedule::nextFields(core::Instant after,
                                                  const date::time_zone* zone) const {
  int64_t s = std::chrono::floor<seconds>(after).time_since_epoch().count() + 1;
  Span span = spanAt(zone, s);
  int64_t local = s + span.offset;
  LocalStart start = LocalStart::At(local);
  // The year limit counts from the reference's own year, before any rounding up to the minute.
  const int64_t lastYear =
      (start.roundedIntoNextDay ? civilFromDays(start.days - 1).year : start.date.year) + 5;

  // best: the earliest matching wall-clock time at or after bestFrom (nullopt: none up to the
  // year limit). It stays valid for a later span whose local range starts between bestFrom and
  // best, which saves recomputing it at every span boundary.
  std::optional<int64_t> best = nextLocal(start, lastYear);
  int64_t bestFrom = local;
  if (!best && !nextLocal(LocalStart::At(local - kMaxOffsetSpread), lastYear)) {
    return std::nullopt;
  }
  for (;;) {
    if (best && *best - span.offset < span.end) return toInstant(*best - span.offset);
    if (!best && local >= bestFrom + kMaxOffsetSpread) return std::nullopt;
    s = span.end;
    span = spanAt(zone, s);
    local = s + span.offset;
    if (local < bestFrom || (best && local > *best)) {
      best = nextLocal(LocalStart::At(local), lastYear);
      bestFrom = local;
    }
  }
}

std::optional<core::Instant> Schedule::Next(core::Instant after) const {
  return Next(after, nullptr);
}

std::optional<core::Instant> Schedule::Next(core::Instant after,
                                            const date::time_zone* zone) const {
  if (IsInterval()) {
    return toInstant(std::chrono::floor<seconds>(after).time_since_epoch().count() +
                     interval_.count());
  }
  if (zone_) zone = zone_;
  if (!zone) zone = machineZone();
  return nextFields(after, zone);
}

}  // namespace lurvik::scheduler
