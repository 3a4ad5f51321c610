#include "scheduler/schedule.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/tz.h"
#include "scheduler/test_time.h"

namespace lurvik::scheduler {
namespace {

using core::Instant;
using testing::At;

// The next n activations after `from` as UTC seconds, blank-separated, each after the previous;
// "none" marks where the schedule ran out, "error: ..." a parse failure.
std::string Chain(std::string_view expr, std::string_view from, int n) {
  auto s = ParseSchedule(expr);
  if (!s) return "error: " + s.error().Message();
  std::string out;
  Instant t = At(from);
  for (int i = 0; i < n; ++i) {
    std::optional<Instant> next = s->Next(t);
    if (!out.empty()) out += ' ';
    if (!next) return out + "none";
    if (*next <= t) return out + "NOT-AFTER-REFERENCE";
    out += core::FormatRowTime(*next);
    t = *next;
  }
  return out;
}

TEST(ParseSchedule, ErrorsNameTheFirstFailingPart) {
  struct Case {
    std::string expr;
    std::string want;
  };
  const Case cases[] = {
      {"", "empty spec string"},
      {"@Daily", "unrecognized descriptor: @Daily"},
      {"@every", "unrecognized descriptor: @every"},
      {"@every 5x", R"(failed to parse duration @every 5x: unknown unit "x" in duration "5x")"},
      {"@every ", R"(failed to parse duration @every : invalid duration "")"},
      {"* * * * * *", "expected exactly 5 fields, found 6: [* * * * * *]"},
      {"0 0 * *", "expected exactly 5 fields, found 4: [0 0 * *]"},
      {"   ", "expected exactly 5 fields, found 0: []"},
      {"CRON_TZ=Mars/Base * * * * *",
       "provided bad location Mars/Base: unknown time zone Mars/Base"},
      {"TZ=Mars/Base", "provided bad location Mars/Base: unknown time zone Mars/Base"},
      // A prefix without a blank after the zone leaves an empty schedule.
      {"CRON_TZ=Europe/Berlin", "expected exactly 5 fields, found 0: []"},
      {"TZ=UTC ", "expected exactly 5 fields, found 0: []"},
      // Only one prefix is taken off; a second one is read as a field.
      {"CRON_TZ=UTC TZ=Europe/Berlin 0 9 * * *",
       "expected exactly 5 fields, found 6: [TZ=Europe/Berlin 0 9 * * *]"},
      {"0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"0 24 * * *", "end of range (24) above maximum (23): 24"},
      {"0 0 32 * *", "end of range (32) above maximum (31): 32"},
      {"0 0 * 13 *", "end of range (13) above maximum (12): 13"},
      {"0 0 * * 1-7", "end of range (7) above maximum (6): 1-7"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 * 0-3 *", "beginning of range (0) below minimum (1): 0-3"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"0 0 * * fri-mon", "beginning of range (5) beyond end of range (1): fri-mon"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"1/2/3 * * * *", "too many slashes: 1/2/3"},
      {"*/-5 * * * *", "negative number (-5) not allowed: */-5"},
      {"x * * * *", R"(failed to parse int from x: parsing "x": invalid syntax)"},
      {"1,,2 * * * *", R"(failed to parse int from : parsing "": invalid syntax)"},
      {"*/x * * * *", R"(failed to parse int from x: parsing "x": invalid syntax)"},
      {"mon * * * *", R"(failed to parse int from mon: parsing "mon": invalid syntax)"},
      {"0 0 * jan-foo *", R"(failed to parse int from foo: parsing "foo": invalid syntax)"},
      {"0 0 * * monday", R"(failed to parse int from monday: parsing "monday": invalid syntax)"},
      {"*-5 * * * *", R"(failed to parse int from *: parsing "*": invalid syntax)"},
      {"99999999999999999999 * * * *",
       R"(failed to parse int from 99999999999999999999: parsing "99999999999999999999": )"
       "value out of range"},
      {"99999999999 * * * *", "end of range (99999999999) above maximum (59): 99999999999"},
      // The first failing field decides, in the order minute, hour, day, month, weekday.
      {"0 24 32 13 7", "end of range (24) above maximum (23): 24"},
      {"0 0 1 13 x", "end of range (13) above maximum (12): 13"},
      {"0,60,x * * * *", "end of range (60) above maximum (59): 60"},
  };
  for (const Case& c : cases) {
    auto got = ParseSchedule(c.expr);
    ASSERT_FALSE(got.has_value()) << "'" << c.expr << "' parsed";
    EXPECT_EQ(got.error().Message(), c.want) << "'" << c.expr << "'";
  }
}

TEST(ParseSchedule, FieldSets) {
  struct Case {
    std::string expr;
    FieldSet want;
  };
  auto bits = [](std::initializer_list<unsigned> values) {
    uint64_t b = 0;
    for (unsigned v : values) b |= uint64_t{1} << v;
    return b;
  };
  const uint64_t allMinutes = (uint64_t{1} << 60) - 1;
  const uint32_t allHours = (1u << 24) - 1;
  const uint32_t allDays = 0xFFFFFFFEu;
  const uint16_t allMonths = 0x1FFE;
  const Case cases[] = {
      {"*/15 * * * *", {bits({0, 15, 30, 45}), allHours, allDays, allMonths, 0x7F, true, true}},
      {"5/15 * * * *", {bits({5, 20, 35, 50}), allHours, allDays, allMonths, 0x7F, true, true}},
      {"5-20/5,59 0,12 ? * ?",
       {bits({5, 10, 15, 20, 59}), 1u | 1u << 12, allDays, allMonths, 0x7F, true, true}},
      {"0 0 * * MON-fri", {1, 1, allDays, allMonths, 0x3E, true, false}},
      {"0 0 1,15 JAN,jul,Dec Sun",
       {1, 1, 1u << 1 | 1u << 15, 1u << 1 | 1u << 7 | 1u << 12, 1, false, false}},
      // A stepped star restricts its field; "*/1" and a star inside a list do not.
      {"0 0 */10 * */3", {1, 1, 1u << 1 | 1u << 11 | 1u << 21 | 1u << 31, allMonths, 0x49}},
      {"0 0 */1 * *,1", {1, 1, allDays, allMonths, 0x7F, true, true}},
      {"0 0 5/1 * 6", {1, 1, allDays & ~0x1Eu, allMonths, 1u << 6, false, false}},
      {" \t0  9\t* *   1-5 ", {1, 1u << 9, allDays, allMonths, 0x3E, true, false}},
      {"@yearly", {1, 1, 1u << 1, 1u << 1, 0x7F, false, true}},
      {"@annually", {1, 1, 1u << 1, 1u << 1, 0x7F, false, true}},
      {"@monthly", {1, 1, 1u << 1, allMonths, 0x7F, false, true}},
      {"@weekly", {1, 1, allDays, allMonths, 1, true, false}},
      {"@daily", {1, 1, allDays, allMonths, 0x7F, true, true}},
      {"@midnight", {1, 1, allDays, allMonths, 0x7F, true, true}},
      {"@hourly", {1, allHours, allDays, allMonths, 0x7F, true, true}},
      {"CRON_TZ=Europe/Berlin   @hourly  ", {1, allHours, allDays, allMonths, 0x7F, true, true}},
      {"* * * * *", {allMinutes, allHours, allDays, allMonths, 0x7F, true, true}},
  };
  for (const Case& c : cases) {
    auto got = ParseSchedule(c.expr);
    ASSERT_TRUE(got.has_value()) << c.expr << ": " << got.error().Message();
    EXPECT_FALSE(got->IsInterval()) << c.expr;
    EXPECT_EQ(got->Fields(), c.want) << c.expr;
  }
}

TEST(ParseSchedule, ZonePrefix) {
  auto berlin = ParseSchedule("CRON_TZ=Europe/Berlin 0 9 * * 1-5");
  ASSERT_TRUE(berlin.has_value());
  EXPECT_EQ(berlin->Zone(), *core::LoadLocation("Europe/Berlin"));
  auto tz = ParseSchedule("TZ=America/New_York @daily");
  ASSERT_TRUE(tz.has_value());
  EXPECT_EQ(tz->Zone(), *core::LoadLocation("America/New_York"));
  auto none = ParseSchedule("0 9 * * 1-5");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Zone(), nullptr);
  // An empty zone name is UTC, as for the loader.
  auto empty = ParseSchedule("CRON_TZ= 0 9 * * *");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Zone(), *core::LoadLocation("UTC"));
}

TEST(ParseSchedule, EveryIntervals) {
  struct Case {
    std::string expr;
    int64_t seconds;
  };
  const Case cases[] = {
      {"@every 90s", 90}, {"@every 500ms", 1},
      {"@every 1.5s", 1}, {"@every 1h30m", 5400},
      {"@every 2.9s", 2}, {"@every 0", 1},
      {"@every -5m", 1},  {"CRON_TZ=Asia/Tokyo @every 1m", 60},
  };
  for (const Case& c : cases) {
    auto got = ParseSchedule(c.expr);
    ASSERT_TRUE(got.has_value()) << c.expr << ": " << got.error().Message();
    EXPECT_TRUE(got->IsInterval()) << c.expr;
    EXPECT_EQ(got->Interval().count(), c.seconds) << c.expr;
  }
}

TEST(ScheduleNext, Chains) {
  struct Case {
    std::string expr;
    std::string from;
    int n;
    std::string want;
  };
  const Case cases[] = {
      // Weekdays at 09:00 in Berlin: 08:00Z in winter, 07:00Z in summer, across the change.
      {"CRON_TZ=Europe/Berlin 0 9 * * 1-5", "2025-01-10T12:00:00Z", 2,
       "2025-01-13T08:00:00Z 2025-01-14T08:00:00Z"},
      {"CRON_TZ=Europe/Berlin 0 9 * * 1-5", "2025-07-04T12:00:00Z", 1, "2025-07-07T07:00:00Z"},
      {"CRON_TZ=Europe/Berlin 0 9 * * 1-5", "2025-03-28T07:59:59.999Z", 3,
       "2025-03-28T08:00:00Z 2025-03-31T07:00:00Z 2025-04-01T07:00:00Z"},
      // 02:30 does not exist on the spring-forward night and exists twice on the fall-back night.
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2025-03-29T00:00:00Z", 2,
       "2025-03-29T01:30:00Z 2025-03-31T00:30:00Z"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2025-10-25T12:00:00Z", 3,
       "2025-10-26T00:30:00Z 2025-10-26T01:30:00Z 2025-10-27T01:30:00Z"},
      {"CRON_TZ=America/New_York 30 2 * * *", "2025-03-08T00:00:00Z", 2,
       "2025-03-08T07:30:00Z 2025-03-10T06:30:00Z"},
      // New York repeats 01:00-02:00, so 02:30 happens once that night and 01:30 twice.
      {"CRON_TZ=America/New_York 30 2 * * *", "2025-11-01T12:00:00Z", 2,
       "2025-11-02T07:30:00Z 2025-11-03T07:30:00Z"},
      {"CRON_TZ=America/New_York 30 1 * * *", "2025-11-01T12:00:00Z", 3,
       "2025-11-02T05:30:00Z 2025-11-02T06:30:00Z 2025-11-03T06:30:00Z"},
      // Every minute through the repeated hour: the wall clock runs 01:59 -> 01:00 again.
      {"CRON_TZ=America/New_York 59,0 1,2 2 11 *", "2025-11-02T05:58:00Z", 4,
       "2025-11-02T05:59:00Z 2025-11-02T06:00:00Z 2025-11-02T06:59:00Z 2025-11-02T07:00:00Z"},
      {"*/15 * * * *", "2025-01-01T00:00:00Z", 4,
       "2025-01-01T00:15:00Z 2025-01-01T00:30:00Z 2025-01-01T00:45:00Z 2025-01-01T01:00:00Z"},
      {"CRON_TZ=UTC 5/15 * * * *", "2025-01-01T00:00:00Z", 5,
       "2025-01-01T00:05:00Z 2025-01-01T00:20:00Z 2025-01-01T00:35:00Z 2025-01-01T00:50:00Z "
       "2025-01-01T01:05:00Z"},
      {"CRON_TZ=UTC 0 0 * * MON-fri", "2025-01-03T12:00:00Z", 2,
       "2025-01-06T00:00:00Z 2025-01-07T00:00:00Z"},
      // Both day fields restricted: the 13th and every Friday (Friday 13 December 2024 once).
      {"CRON_TZ=UTC 0 0 13 * 5", "2024-12-01T00:00:00Z", 7,
       "2024-12-06T00:00:00Z 2024-12-13T00:00:00Z 2024-12-20T00:00:00Z 2024-12-27T00:00:00Z "
       "2025-01-03T00:00:00Z 2025-01-10T00:00:00Z 2025-01-13T00:00:00Z"},
      // One day field unrestricted: both must match.
      {"CRON_TZ=UTC 0 0 13 * *", "2024-12-01T00:00:00Z", 2,
       "2024-12-13T00:00:00Z 2025-01-13T00:00:00Z"},
      {"CRON_TZ=UTC 0 0 13 * *,5", "2024-12-01T00:00:00Z", 2,
       "2024-12-13T00:00:00Z 2025-01-13T00:00:00Z"},
      {"CRON_TZ=UTC 0 0 */1 * 5", "2024-12-01T00:00:00Z", 1, "2024-12-06T00:00:00Z"},
      // Never: 30 February. Late February 29ths: the search stops after five more years.
      {"CRON_TZ=UTC 0 0 30 2 *", "2025-01-01T00:00:00Z", 1, "none"},
      {"CRON_TZ=Europe/Berlin 0 0 31 4,6,9,11 *", "2025-01-01T00:00:00Z", 1, "none"},
      {"CRON_TZ=UTC 0 0 29 2 *", "2025-01-01T00:00:00Z", 2,
       "2028-02-29T00:00:00Z 2032-02-29T00:00:00Z"},
      {"CRON_TZ=UTC 0 0 29 2 *", "2099-03-01T00:00:00Z", 1, "2104-02-29T00:00:00Z"},
      {"CRON_TZ=UTC 0 0 29 2 *", "2097-01-01T00:00:00Z", 1, "none"},
      // Whole seconds strictly after the reference, whatever its fraction.
      {"CRON_TZ=UTC * * * * *", "2025-01-01T00:00:00Z", 2,
       "2025-01-01T00:01:00Z 2025-01-01T00:02:00Z"},
      {"CRON_TZ=UTC * * * * *", "2025-01-01T00:00:59.999999999Z", 1, "2025-01-01T00:01:00Z"},
      {"CRON_TZ=UTC * * * * *", "2024-12-31T23:59:00.5Z", 1, "2025-01-01T00:00:00Z"},
      {"CRON_TZ=UTC @yearly", "2024-06-01T00:00:00Z", 1, "2025-01-01T00:00:00Z"},
      {"CRON_TZ=UTC @weekly", "2025-01-01T00:00:00Z", 1, "2025-01-05T00:00:00Z"},
      {"CRON_TZ=Asia/Kolkata @daily", "2025-01-01T00:00:00Z", 1, "2025-01-01T18:30:00Z"},
      {"CRON_TZ=UTC 0 12 31 12 *", "1969-12-31T12:00:00Z", 1, "1970-12-31T12:00:00Z"},
      {"CRON_TZ=UTC 0 12 31 12 *", "1969-06-01T00:00:00.5Z", 1, "1969-12-31T12:00:00Z"},
      // Fixed intervals count from the reference's whole second and ignore zones.
      {"@every 90s", "2025-01-01T00:00:00.5Z", 3,
       "2025-01-01T00:01:30Z 2025-01-01T00:03:00Z 2025-01-01T00:04:30Z"},
      {"CRON_TZ=Europe/Berlin @every 500ms", "2025-03-30T00:59:59.25Z", 3,
       "2025-03-30T01:00:00Z 2025-03-30T01:00:01Z 2025-03-30T01:00:02Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Chain(c.expr, c.from, c.n), c.want) << c.expr << " from " << c.from;
  }
}

// Zones whose changes defeat a field-by-field walk of the wall clock.
TEST(ScheduleNext, OddOffsetChanges) {
  struct Case {
    std::string expr;
    std::string from;
    int n;
    std::string want;
  };
  const Case cases[] = {
      // Lord Howe moves its clock by 30 minutes: 02:00 -> 02:30 (+10:30 -> +11) on 2025-10-05
      // and 02:00 -> 01:30 on 2025-04-06.
      {"CRON_TZ=Australia/Lord_Howe 30 * * * *", "2025-10-04T15:29:59Z", 2,
       "2025-10-04T15:30:00Z 2025-10-04T16:30:00Z"},
      {"CRON_TZ=Australia/Lord_Howe 30 * * * *", "2025-10-04T15:30:00Z", 1, "2025-10-04T16:30:00Z"},
      {"CRON_TZ=Australia/Lord_Howe 0 * * * *", "2025-10-04T15:30:00Z", 1, "2025-10-04T16:00:00Z"},
      {"CRON_TZ=Australia/Lord_Howe */20 * * * *", "2025-10-04T15:15:00Z", 3,
       "2025-10-04T15:40:00Z 2025-10-04T16:00:00Z 2025-10-04T16:20:00Z"},
      {"CRON_TZ=Australia/Lord_Howe 15 2 * * *", "2025-10-03T16:00:00Z", 2,
       "2025-10-05T15:15:00Z 2025-10-06T15:15:00Z"},
      {"CRON_TZ=Australia/Lord_Howe 45 1 * * *", "2025-04-05T12:00:00Z", 3,
       "2025-04-05T14:45:00Z 2025-04-05T15:15:00Z 2025-04-06T15:15:00Z"},
      // Chatham skips 02:45-03:45 on 2025-09-28: 02:50 does not happen that day, and 03:50
      // (the same instant as a 02:50 on the old offset) is no 02:50.
      {"CRON_TZ=Pacific/Chatham 50 2 * * *", "2025-09-27T00:00:00Z", 2,
       "2025-09-28T13:05:00Z 2025-09-29T13:05:00Z"},
      {"CRON_TZ=Pacific/Chatham 50 3 * * *", "2025-09-27T00:00:00Z", 1, "2025-09-27T14:05:00Z"},
      {"CRON_TZ=Pacific/Chatham 0 3 * * *", "2025-09-27T00:00:00Z", 1, "2025-09-28T13:15:00Z"},
      // Sao Paulo skipped midnight on Sunday 2018-11-04 (00:00 -> 01:00): a Saturday-only
      // schedule continues on the next Saturday, never on the Sunday.
      {"CRON_TZ=America/Sao_Paulo 0 * * * 6", "2018-11-04T02:30:00Z", 1, "2018-11-10T02:00:00Z"},
      {"CRON_TZ=America/Sao_Paulo * * * * 6", "2018-11-04T02:58:30Z", 2,
       "2018-11-04T02:59:00Z 2018-11-10T02:00:00Z"},
      {"CRON_TZ=America/Sao_Paulo 0 0 * * *", "2018-11-03T12:00:00Z", 2,
       "2018-11-05T02:00:00Z 2018-11-06T02:00:00Z"},
      // ... and repeated 23:00-24:00 on Saturday 2019-02-16.
      {"CRON_TZ=America/Sao_Paulo 30 23 * * 6", "2019-02-16T12:00:00Z", 3,
       "2019-02-17T01:30:00Z 2019-02-17T02:30:00Z 2019-02-24T02:30:00Z"},
      // Samoa skipped all of Friday 2011-12-30.
      {"CRON_TZ=Pacific/Apia 0 12 * * 5", "2011-12-28T00:00:00Z", 1, "2012-01-05T22:00:00Z"},
      {"CRON_TZ=Pacific/Apia 0 12 30 12 *", "2011-12-01T00:00:00Z", 1, "2012-12-29T22:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Chain(c.expr, c.from, c.n), c.want) << c.expr << " from " << c.from;
  }
}

TEST(ScheduleNext, ZoneGivenByCallerUnlessPrefixed) {
  auto tokyo = *core::LoadLocation("Asia/Tokyo");
  auto plain = ParseSchedule("0 9 * * *");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(core::FormatRowTime(*plain->Next(At("2025-01-01T00:00:00Z"), tokyo)),
            "2025-01-02T00:00:00Z");
  auto prefixed = ParseSchedule("CRON_TZ=UTC 0 9 * * *");
  ASSERT_TRUE(prefixed.has_value());
  EXPECT_EQ(core::FormatRowTime(*prefixed->Next(At("2025-01-01T00:00:00Z"), tokyo)),
            "2025-01-01T09:00:00Z");
}

// The definition, checked minute by minute with the zone database's own conversions: the
// earliest whole minute strictly after the reference whose local reading matches every field.
// (Zones after 1980 have whole-minute offsets, so matching seconds are whole UTC minutes.)
std::optional<int64_t> BruteNext(const FieldSet& f, const date::time_zone* zone, Instant ref,
                                 int64_t horizonMinutes) {
  using namespace std::chrono;
  sys_seconds s = floor<seconds>(ref) + seconds{1};
  sys_seconds t = ceil<minutes>(s);
  date::sys_info info = zone->get_info(t);
  EXPECT_EQ(info.offset.count() % 60, 0);
  int64_t dayCached = std::numeric_limits<int64_t>::min();
  bool dayOk = false;
  for (int64_t i = 0; i < horizonMinutes; ++i, t += minutes{1}) {
    if (t >= info.end) {
      info = zone->get_info(t);
      EXPECT_EQ(info.offset.count() % 60, 0);
    }
    date::local_seconds local{t.time_since_epoch() + info.offset};
    date::local_days day = floor<date::days>(local);
    if (day.time_since_epoch().count() != dayCached) {
      dayCached = day.time_since_epoch().count();
      date::year_month_day ymd{day};
      unsigned wd = date::weekday{day}.c_encoding();
      bool dom = f.daysOfMonth >> unsigned(ymd.day()) & 1;
      bool dow = f.daysOfWeek >> wd & 1;
      dayOk = (f.months >> unsigned(ymd.month()) & 1) &&
              ((f.daysOfMonthStar || f.daysOfWeekStar) ? dom && dow : dom || dow);
    }
    int64_t minuteOfDay = (local - day).count() / 60;
    if (dayOk && (f.hours >> (minuteOfDay / 60) & 1) && (f.minutes >> (minuteOfDay % 60) & 1)) {
      return t.time_since_epoch().count();
    }
  }
  return std::nullopt;
}

TEST(ScheduleNext, MatchesDefinitionAroundOffsetChanges) {
  const char* zones[] = {"Europe/Berlin",    "America/New_York",  "Australia/Lord_Howe",
                         "Pacific/Chatham",  "America/Sao_Paulo", "America/Havana",
                         "Pacific/Apia",     "Antarctica/Troll",  "Africa/Casablanca",
                         "America/St_Johns", "Europe/Dublin",     "Asia/Kolkata"};
  std::mt19937_64 rng(20250330);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto randomSchedule = [&]() {
    std::string m, h, dom = "*", dow = "*";
    switch (pick(3)) {
      case 0:
        m = std::to_string(pick(60));
        break;
      case 1:
        m = "*/" + std::to_string(1 + pick(30));
        break;
      default:
        m = std::to_string(pick(60)) + "," + std::to_string(pick(60));
        break;
    }
    switch (pick(4)) {
      case 0:
        h = "*";
        break;
      case 1:
        h = std::to_string(pick(4));
        break;  // the hours offset changes favour
      case 2:
        h = std::to_string(pick(24)) + "," + std::to_string(pick(4));
        break;
      default:
        h = std::to_string(pick(3)) + "-" + std::to_string(3 + pick(21));
        break;
    }
    if (pick(3) == 0) dom = std::to_string(1 + pick(31)) + "," + std::to_string(1 + pick(28));
    if (pick(3) == 0) {
      int lo = pick(7);
      dow = std::to_string(lo) + "-" + std::to_string(lo + pick(7 - lo)) + ",0";
    }
    if (dow != "*" && pick(2) == 0) dom = "*";
    return m + " " + h + " " + dom + " * " + dow;
  };
  constexpr int64_t kHorizon = 30 * 24 * 60;
  int checked = 0;
  for (const char* name : zones) {
    const date::time_zone* zone = *core::LoadLocation(name);
    // Offset changes from 2011 on, and references up to a day around each.
    date::sys_seconds t = date::sys_days{date::year{2011} / 1 / 1};
    for (int change = 0; change < 16; ++change) {
      date::sys_info info = zone->get_info(t);
      if (info.end > date::sys_days{date::year{2030} / 1 / 1}) break;
      t = info.end;
      for (int k = 0; k < 6; ++k) {
        std::string expr = std::string("CRON_TZ=") + name + " " + randomSchedule();
        auto s = ParseSchedule(expr);
        ASSERT_TRUE(s.has_value()) << expr << ": " << s.error().Message();
        Instant ref = Instant{t.time_since_epoch()} +
                      std::chrono::seconds{static_cast<int64_t>(rng() % 172800) - 86400} +
                      std::chrono::milliseconds{pick(2) ? 0 : pick(1000)};
        std::optional<int64_t> want = BruteNext(s->Fields(), zone, ref, kHorizon);
        std::optional<Instant> got = s->Next(ref);
        std::string ctx = expr + " after " + core::FormatRowTime(ref);
        if (want) {
          ASSERT_TRUE(got.has_value()) << ctx;
          EXPECT_EQ(core::FormatRowTime(*got),
                    core::FormatRowTime(Instant{std::chrono::seconds{*want}}))
              << ctx;
        } else if (got) {
          EXPECT_GT(*got, ref + std::chrono::minutes{kHorizon - 1}) << ctx;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 500);
}

}  // namespace
}  // namespace lurvik::scheduler
