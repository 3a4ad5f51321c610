#include "scheduler/duration.h"

#include <gtest/gtest.h>

namespace lurvik::scheduler {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsUnitSequencesAndFractions) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"90s", 90s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"500ms", 500ms},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"3ns", 3ns},
      {".5s", 500ms},
      {"5.s", 5s},
      {"+2m", 2min},
      {"-1s", -1s},
      {"1h1m1s1ms", 3661001ms},
      {"1.0000000001s", 1s},  // beyond nanosecond precision
      {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, RejectsWithMessage) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"90", R"(missing unit in duration "90")"},
      {"1h30", R"(missing unit in duration "1h30")"},
      {"5x", R"(unknown unit "x" in duration "5x")"},
      {"5 s", R"(unknown unit " s" in duration "5 s")"},
      {"1S", R"(unknown unit "S" in duration "1S")"},
      {"2562047h47m16.854775808s", R"(invalid duration "2562047h47m16.854775808s")"},
      {"9999999999999999999h", R"(invalid duration "9999999999999999999h")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace lurvik::scheduler
