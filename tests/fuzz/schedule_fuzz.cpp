// Schedules and their next activation. The input is a parameter block (a reference instant, a
// zone, a probe) followed by the schedule text. For every text that parses:
//   - the next activation is strictly later than the reference and a whole second;
//   - an interval schedule fires the interval after the reference's whole second;
//   - a field schedule's activation reads, on the wall clock of its zone, as a time whose
//     minute, hour, month and day (by the day rule) are in the parsed fields, at second 0, no
//     later than the fifth calendar year after the reference's;
//   - no activation is skipped: asking again from any instant between the reference and the
//     activation gives the same activation, and a minute-by-minute scan of the wall clock over
//     the hours after the reference finds no earlier match (nor any match when none is reported).
#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/tz.h"
#include "fuzz_check.h"
#include "scheduler/schedule.h"

namespace {

using lurvik::core::FormatRowTime;
using lurvik::core::Instant;
using lurvik::scheduler::FieldSet;
using lurvik::scheduler::Schedule;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Zones with the offset changes that make searches hard: none, ordinary summer time, a
// half-hour change, a quarter-hour offset, a skipped calendar day (Apia, end of 2011), changes
// at midnight, frequent changes, and a two-hour change.
constexpr std::array<std::string_view, 10> kZones = {"UTC",
                                                     "Europe/Berlin",
                                                     "America/New_York",
                                                     "Australia/Lord_Howe",
                                                     "Asia/Kathmandu",
                                                     "Pacific/Apia",
                                                     "America/Sao_Paulo",
                                                     "Africa/Casablanca",
                                                     "Antarctica/Troll",
                                                     "America/Havana"};

// How far the exhaustive scan looks past the reference.
constexpr auto kScanWindow = std::chrono::hours(6);
// Instants up to here leave room for the scan without leaving the range of an Instant.
const Instant kLatestScanned = Instant(date::sys_days(date::year(2200) / 1 / 1));

struct Params {
  Instant after;
  const date::time_zone* zone;
  uint64_t probe;
};

int64_t read64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr size_t kParamBytes = 17;

Params readParams(const uint8_t* p) {
  Params out;
  int64_t raw = read64(p);
  uint8_t flags = p[8];
  // Half the inputs keep the reference within the few decades a daemon lives in, where most of
  // the zone changes are; the other half roam the whole range of an Instant.
  if (flags & 0x80) {
    const Instant base = Instant(date::sys_days(date::year(2000) / 1 / 1));
    constexpr int64_t kSpan = int64_t{50} * 366 * 86400 * 1'000'000'000;
    out.after = base + nanoseconds(static_cast<int64_t>(static_cast<uint64_t>(raw) % kSpan));
  } else {
    out.after = Instant(nanoseconds(raw));
  }
  auto zone = lurvik::core::LoadLocation(kZones[(flags & 0x7F) % kZones.size()]);
  FUZZ_CHECK(zone.has_value(), "zone {} missing", kZones[(flags & 0x7F) % kZones.size()]);
  out.zone = *zone;
  out.probe = static_cast<uint64_t>(read64(p + 9));
  return out;
}

date::local_seconds wallClock(const date::time_zone* zone, Instant t) {
  return zone->to_local(floor<seconds>(t));
}

bool fieldsMatch(const FieldSet& f, date::local_seconds local) {
  auto day = floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> hms{local - day};
  unsigned weekday = date::weekday{day}.c_encoding();
  if (hms.seconds().count() != 0) return false;
  if (!(f.minutes >> hms.minutes().count() & 1)) return false;
  if (!(f.hours >> hms.hours().count() & 1)) return false;
  if (!(f.months >> unsigned(ymd.month()) & 1)) return false;
  bool byDate = f.daysOfMonth >> unsigned(ymd.day()) & 1;
  bool byWeekday = f.daysOfWeek >> weekday & 1;
  return f.daysOfMonthStar || f.daysOfWeekStar ? byDate && byWeekday : byDate || byWeekday;
}

// The first instant after `after` and before `limit` whose wall clock matches the fields.
std::optional<Instant> scan(const FieldSet& f, const date::time_zone* zone, Instant after,
                            Instant limit) {
  Instant t = floor<seconds>(after) + seconds(1);
  while (t < limit) {
    date::local_seconds local = wallClock(zone, t);
    auto intoMinute = (local - floor<std::chrono::minutes>(local)).count();
    if (intoMinute != 0) {
      t += seconds(60 - intoMinute);
      continue;
    }
    if (fieldsMatch(f, local)) return t;
    t += seconds(60);
  }
  return std::nullopt;
}

std::string show(Instant t) { return FormatRowTime(t); }

void checkFields(const Schedule& s, std::string_view text, const Params& p) {
  const date::time_zone* zone = s.Zone() != nullptr ? s.Zone() : p.zone;
  const FieldSet& f = s.Fields();
  std::optional<Instant> next = s.Next(p.after, p.zone);
  if (next) {
    FUZZ_CHECK(*next > p.after, "{:?} after {}: {} is not later", text, show(p.after), show(*next));
    FUZZ_CHECK(*next == floor<seconds>(*next), "{:?}: {} is not a whole second", text, show(*next));
    date::local_seconds local = wallClock(zone, *next);
    FUZZ_CHECK(fieldsMatch(f, local), "{:?} in {} after {}: {} reads {} on the wall clock", text,
               zone->name(), show(p.after), show(*next), date::format("%F %T", local));
    auto year = [&](Instant t) {
      return int(date::year_month_day{floor<date::days>(wallClock(zone, t))}.year());
    };
    FUZZ_CHECK(year(*next) <= year(p.after) + 5, "{:?} after {}: {} is past the year limit", text,
               show(p.after), show(*next));
    // Any reference between the first one and the activation leads to the same activation.
    Instant mid = p.after + nanoseconds(p.probe % static_cast<uint64_t>((*next - p.after).count()));
    std::optional<Instant> again = s.Next(mid, p.zone);
    FUZZ_CHECK(again == next, "{:?}: after {} gives {}, after {} gives {}", text, show(p.after),
               show(*next), show(mid), again ? show(*again) : "none");
    again = s.Next(*next - nanoseconds(1), p.zone);
    FUZZ_CHECK(again == next, "{:?}: 1 ns before {} gives {}", text, show(*next),
               again ? show(*again) : "none");
  }
  if (p.after < kLatestScanned) {
    Instant limit = p.after + kScanWindow;
    if (next && *next < limit) limit = *next;
    std::optional<Instant> earlier = scan(f, zone, p.after, limit);
    FUZZ_CHECK(!earlier, "{:?} in {} after {}: {} matches but Next gives {}", text, zone->name(),
               show(p.after), show(*earlier), next ? show(*next) : "none");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kParamBytes) return 0;
  Params p = readParams(data);
  std::string_view text(reinterpret_cast<const char*>(data + kParamBytes), size - kParamBytes);
  auto parsed = lurvik::scheduler::ParseSchedule(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Message().empty(), "{:?} fails without a message", text);
    return 0;
  }
  const Schedule& s = *parsed;
  if (s.IsInterval()) {
    FUZZ_CHECK(s.Interval() >= seconds(1), "{:?}: interval {}s", text, s.Interval().count());
    std::optional<Instant> next = s.Next(p.after, p.zone);
    if (next) {
      FUZZ_CHECK(*next == floor<seconds>(p.after) + s.Interval(), "{:?} after {}: {}", text,
                 show(p.after), show(*next));
      FUZZ_CHECK(*next > p.after, "{:?} after {}: {} is not later", text, show(p.after),
                 show(*next));
    }
    return 0;
  }
  checkFields(s, text, p);
  return 0;
}
