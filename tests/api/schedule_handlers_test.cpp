// GET /schedule/next: the preview of a schedule's activations.
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "core/rowtime.h"

namespace lurvik::api::testing {
namespace {

using ScheduleNextTest = ApiTest;

TEST_F(ScheduleNextTest, RefusesWhatJobValidationRefuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"timezone=UTC", "schedule_required"},
      {"schedule=+++&timezone=UTC", "schedule_required"},
      {"schedule=61+*+*+*+*&timezone=UTC", "invalid_schedule"},
      {"schedule=TZ%3DUTC+*+*+*+*+*&timezone=UTC", "invalid_schedule"},
      {"schedule=*+*+*+*&timezone=UTC", "invalid_schedule"},
      {"schedule=@hourly", "timezone_required"},
      {"schedule=@hourly&timezone=Mars%2FBase", "invalid_timezone"},
      {"schedule=@hourly&timezone=..%2Fetc", "invalid_timezone"},
      {"schedule=@hourly&timezone=UTC&count=0", "count_must_be_positive"},
      {"schedule=@hourly&timezone=UTC&count=two", "count_must_be_positive"},
  };
  for (const auto& [query, code] : cases) {
    SCOPED_TRACE(query);
    auto res = Do("GET", "/schedule/next?" + query);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"" + code + "\"}\n");
  }
}

TEST_F(ScheduleNextTest, ListsActivationsInUTCAndInTheZone) {
  // 09:30 every day in Kolkata (UTC+05:30, no daylight saving) is 04:00 UTC.
  auto res = Do("GET", "/schedule/next?schedule=30+9+*+*+*&timezone=Asia%2FKolkata&count=3");
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = Body(res);
  EXPECT_EQ(body["schedule"], "30 9 * * *");
  EXPECT_EQ(body["timezone"], "Asia/Kolkata");
  ASSERT_EQ(body["next"].size(), 3u);
  core::Instant previous = core::SystemClock().Now();
  for (const auto& item : body["next"]) {
    std::string at = item["at"];
    std::string inZone = item["in_zone"];
    EXPECT_EQ(at.substr(10), "T04:00:00Z");
    EXPECT_EQ(inZone.substr(10), "T09:30:00+05:30");
    auto instant = core::ParseRowTime(at);
    ASSERT_TRUE(instant.has_value());
    EXPECT_GT(*instant, previous);
    EXPECT_EQ(core::ParseRowTime(inZone).value(), *instant);
    previous = *instant;
  }
}

TEST_F(ScheduleNextTest, CountDefaultsToFiveAndIsCappedAtFifty) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 5}, {"&count=1", 1}, {"&count=50", 50}, {"&count=51", 50}, {"&count=100000", 50}};
  for (const auto& [extra, want] : cases) {
    auto res = Do("GET", "/schedule/next?schedule=*%2F5+*+*+*+*&timezone=Local" + extra);
    ASSERT_EQ(res.status, 200) << extra << res.body;
    EXPECT_EQ(Body(res)["next"].size(), want) << extra;
  }
  // A schedule that never fires has nothing to list.
  auto never = Do("GET", "/schedule/next?schedule=0+0+30+2+*&timezone=UTC");
  ASSERT_EQ(never.status, 200);
  EXPECT_EQ(Body(never)["next"].size(), 0u);
}

TEST_F(ScheduleNextTest, OnlyGetIsRouted) {
  EXPECT_EQ(Do("POST", "/schedule/next?schedule=@hourly&timezone=UTC").status, 405);
}

}  // namespace
}  // namespace lurvik::api::testing
