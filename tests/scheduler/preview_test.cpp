#include "scheduler/preview.h"

#include <gtest/gtest.h>

namespace lurvik::scheduler {
namespace {

std::vector<std::string> texts(const std::vector<core::Instant>& at) {
  std::vector<std::string> out;
  for (core::Instant t : at) out.push_back(core::FormatSeconds(t));
  return out;
}

TEST(PreviewTest, ActivationsAreReadInTheZoneAndStrictlyAfterTheStart) {
  core::Instant from = *core::ParseRowTime("2026-03-27T08:00:00Z");
  struct Case {
    std::string schedule, zone;
    long count;
    std::vector<std::string> next;
  };
  for (const Case& c : std::vector<Case>{
           // 09:00 on weekdays in Berlin, across the change to summer time.
           {"0 9 * * 1-5",
            "Europe/Berlin",
            3,
            {"2026-03-30T07:00:00Z", "2026-03-31T07:00:00Z", "2026-04-01T07:00:00Z"}},
           {"0 8 * * *", "UTC", 1, {"2026-03-28T08:00:00Z"}},
           {"@hourly", "UTC", 0, {}},
           {"0 0 30 2 *", "UTC", 5, {}},  // never: stops early
       }) {
    auto next = NextActivations(c.schedule, c.zone, from, c.count);
    ASSERT_TRUE(next) << c.schedule << ": " << next.error().Message();
    EXPECT_EQ(texts(*next), c.next) << c.schedule;
  }
  auto bad = NextActivations("* * * *", "UTC", from, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "expected exactly 5 fields, found 4: [* * * *]");
  EXPECT_FALSE(NextActivations("@daily", "Mars/Base", from, 1));
}

}  // namespace
}  // namespace lurvik::scheduler
