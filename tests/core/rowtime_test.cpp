#include "core/rowtime.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>

namespace lurvik::core {
namespace {

using namespace std::chrono;

// Stored times are compared as text, so the format must give one text per instant.
TEST(RowTime, FormatIsCanonicalUTC) {
  const sys_seconds base = sys_days(2026y / 3 / 3) + 18h + 59min + 54s;
  struct Case {
    core::Instant t;
    std::string want;
  } cases[] = {
      {base, "2026-03-03T18:59:54Z"},
      {base + 500ms, "2026-03-03T18:59:54.5Z"},
      {base + 10ns, "2026-03-03T18:59:54.00000001Z"},
      {base + 123456789ns, "2026-03-03T18:59:54.123456789Z"},
      {base + 120ms, "2026-03-03T18:59:54.12Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRowTime(c.t), c.want);
    auto back = ParseRowTime(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(RowTime, TimeTakenInAnotherZoneIsWrittenInUTC) {
  // 20:59:54.25 on a Berlin wall clock in March (UTC+1).
  date::zoned_time berlin{"Europe/Berlin",
                          date::local_days{date::year{2026} / 3 / 3} + 20h + 59min + 54s + 250ms};
  core::Instant t = time_point_cast<nanoseconds>(berlin.get_sys_time());
  EXPECT_EQ(FormatRowTime(t), "2026-03-03T19:59:54.25Z");
}

TEST(RowTime, ParseAcceptsOffsetsAndRejectsMalformedText) {
  auto z = ParseRowTime("2026-03-03T18:59:54Z");
  ASSERT_TRUE(z.has_value());
  for (std::string_view same :
       {"2026-03-03T20:59:54+02:00", "2026-03-03T13:29:54-05:30", "2026-03-03T18:59:54.000Z"}) {
    auto t = ParseRowTime(same);
    ASSERT_TRUE(t.has_value()) << same;
    EXPECT_EQ(*t, *z) << same;
  }
  for (std::string_view bad :
       {"", "2026-03-03 18:59:54Z", "2026-03-03T18:59:54", "2026-03-03T18:59:54.Z",
        "2026-03-03T18:59:54.1234567891Z", "2026-02-30T00:00:00Z", "2026-03-03T18:59:54+0200",
        "2026-03-03T18:59:54Zjunk"}) {
    EXPECT_FALSE(ParseRowTime(bad).has_value()) << bad;
  }
}

// An instant counts nanoseconds in 64 bits: from 1677 to 2262. Its first and last instants
// round-trip through their text, and a text beyond them is refused rather than wrapped around.
TEST(RowTime, CoversExactlyTheRangeOfAnInstant) {
  const std::pair<core::Instant, std::string> edges[] = {
      {core::Instant::min(), "1677-09-21T00:12:43.145224192Z"},
      {core::Instant::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& [t, text] : edges) {
    EXPECT_EQ(core::FormatRowTime(t), text);
    auto back = core::ParseRowTime(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
  }
  EXPECT_EQ(core::FormatSeconds(core::Instant::min()), "1677-09-21T00:12:43Z");
  for (std::string_view beyond :
       {"1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z", "3000-01-01T00:00:00Z",
        "0000-01-01T00:00:00Z", "9999-12-31T23:59:59-01:00"}) {
    EXPECT_FALSE(core::ParseRowTime(beyond).has_value()) << beyond;
  }
}

}  // namespace
}  // namespace lurvik::core
