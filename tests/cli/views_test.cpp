#include "cli/views.h"

#include <gtest/gtest.h>

#include "cli/table.h"

namespace lurvik::cli {
namespace {

using core::Json;

core::Instant at(const char* text) { return *core::ParseRowTime(text); }

TEST(TableTest, ColumnsAlignByCharactersAndColourStaysOutOfTheWidths) {
  std::vector<std::vector<Cell>> rows{{Cell{"ünï"}, Cell{"ok", Colour::Green}, Cell{"x"}},
                                      {Cell{"a"}, Cell{"failed", Colour::Red}}};
  EXPECT_EQ(RenderTable({"name", "status", "n"}, rows, false),
            "NAME  STATUS  N\n"
            "ünï   ok      x\n"
            "a     failed\n");
  EXPECT_EQ(RenderTable({"name", "status", "n"}, rows, true),
            "NAME  STATUS  N\n"
            "ünï   \x1b[32mok\x1b[0m      x\n"
            "a     \x1b[31mfailed\x1b[0m\n");
}

TEST(TableTest, AgesDurationsAndLocalTimes) {
  core::Instant now = at("2026-03-29T12:00:00Z");
  struct AgeCase {
    const char* then;
    const char* text;
  };
  for (const AgeCase& c : std::vector<AgeCase>{{"2026-03-29T12:00:00.4Z", "just now"},
                                               {"2026-03-29T11:59:18Z", "42s ago"},
                                               {"2026-03-29T11:55:00Z", "5m ago"},
                                               {"2026-03-29T09:00:00Z", "3h ago"},
                                               {"2026-03-27T11:00:00Z", "2d ago"},
                                               {"2026-03-29T12:05:00Z", "in 5m"}}) {
    EXPECT_EQ(Age(at(c.then), now), c.text) << c.then;
  }
  struct DurationCase {
    int64_t ms;
    const char* text;
  };
  for (const DurationCase& c : std::vector<DurationCase>{
           {850, "850ms"}, {1250, "1.2s"}, {184000, "3m 4s"}, {7500000, "2h 5m"}}) {
    EXPECT_EQ(Duration(c.ms), c.text) << c.ms;
  }
  const date::time_zone* oslo = date::locate_zone("Europe/Oslo");
  EXPECT_EQ(LocalTime(at("2026-03-29T00:59:59Z"), oslo), "2026-03-29 01:59:59 CET");
  EXPECT_EQ(LocalTime(at("2026-03-29T01:00:00Z"), oslo), "2026-03-29 03:00:00 CEST");
  EXPECT_EQ(LocalTimeText("", oslo), "");
  EXPECT_EQ(LocalTimeText("yesterday", oslo), "");
}

TEST(ViewsTest, JobsTableShowsNextAndLastRunOnTheLocalClock) {
  Json jobs = Json::array(
      {Json{{"name", "backup"},
            {"schedule", "30 2 * * *"},
            {"timezone", "Europe/Berlin"},
            {"enabled", true},
            {"next_run_at", "2026-03-30T00:30:00Z"},
            {"last_run",
             {{"id", "run_1"}, {"status", "failed"}, {"finished_at", "2026-03-29T11:55:00.5Z"}}}},
       Json{{"name", "idle"},
            {"schedule", "@daily"},
            {"timezone", "UTC"},
            {"enabled", false},
            {"next_run_at", nullptr},
            {"last_run", nullptr}},
       Json{{"name", "busy"},
            {"schedule", "@hourly"},
            {"timezone", "UTC"},
            {"enabled", true},
            {"next_run_at", nullptr},
            {"last_run", {{"id", "run_2"}, {"status", "running"}, {"finished_at", ""}}}}});
  ViewOptions o{at("2026-03-29T12:00:00Z"), date::locate_zone("Europe/Oslo"), false};
  EXPECT_EQ(
      JobsTable(jobs, o),
      "NAME    SCHEDULE    ZONE           NEXT RUN                  LAST RUN       STATE\n"
      "backup  30 2 * * *  Europe/Berlin  2026-03-30 02:30:00 CEST  failed 4m ago  enabled\n"
      "idle    @daily      UTC            -                         -              paused\n"
      "busy    @hourly     UTC            -                         running        enabled\n");
  EXPECT_EQ(JobsTable(Json::array(), o), "no jobs\n");
}

TEST(ViewsTest, RunsAndTheirExitStatuses) {
  Json runs = Json::array({Json{{"id", "run_a"},
                                {"status", "timed_out"},
                                {"attempt", 1},
                                {"scheduled_at", "2026-03-29T10:00:00Z"},
                                {"started_at", "2026-03-29T10:00:01Z"},
                                {"exit_code", nullptr},
                                {"error_msg", "command_timed_out"},
                                {"duration_ms", 60000}}});
  ViewOptions o{at("2026-03-29T12:00:00Z"), date::locate_zone("UTC"), false};
  EXPECT_EQ(RunsTable(runs, o),
            "RUN    STATUS     ATTEMPT  SCHEDULED                STARTED                  "
            "DURATION  RESULT\n"
            "run_a  timed_out  1        2026-03-29 10:00:00 UTC  2026-03-29 10:00:01 UTC  "
            "1m 0s     command_timed_out\n");
  EXPECT_EQ(RunLine(runs[0], o), "run_a timed_out in 1m 0s (command_timed_out)\n");

  for (auto [status, code] : std::vector<std::pair<const char*, int>>{{"success", 0},
                                                                      {"failed", 1},
                                                                      {"timed_out", 1},
                                                                      {"cancelled", 2},
                                                                      {"skipped_overlap", 2}}) {
    EXPECT_EQ(RunExitStatus(status), code) << status;
  }
}

}  // namespace
}  // namespace lurvik::cli
