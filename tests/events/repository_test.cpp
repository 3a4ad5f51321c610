#include "events/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/rowtime.h"
#include "testutil/temp_store.h"

namespace lurvik::events {
namespace {

using core::Context;
using core::Json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class EventsTest : public ::testing::Test {
 protected:
  // The stored meta_json of the only event ("NULL" for NULL).
  std::string OnlyMeta() {
    auto col = db_.Column("SELECT meta_json FROM events");
    EXPECT_EQ(col.size(), 1u);
    return col.empty() ? "" : col.front();
  }

  Context ctx_ = Context::Background();
  testutil::TempStore db_;
  Repository repo_{db_.store()};
};

TEST_F(EventsTest, LogStoresTheEventWithSortedEscapedDetails) {
  Json details{{"status", "failed"},   {"run_id", "run_1"}, {"note", "<b> & </b>"},
               {"exit_code", nullptr}, {"attempt", 2},      {"manual", true}};
  ASSERT_TRUE(repo_.Log(ctx_, kLevelError, "job_run", "run_finished", details).has_value());
  EXPECT_EQ(OnlyMeta(),
            R"({"attempt":2,"exit_code":null,"manual":true,)"
            R"("note":"\u003cb\u003e \u0026 \u003c/b\u003e","run_id":"run_1","status":"failed"})");
  auto row =
      db_.Column("SELECT id || ' ' || level || ' ' || category || ' ' || message FROM events");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_THAT(row[0], MatchesRegex("evt_[0-9a-f]{24} error job_run run_finished"));
  std::string at = db_.Scalar("SELECT created_at FROM events");
  EXPECT_TRUE(core::ParseRowTime(at).has_value()) << at;
}

TEST_F(EventsTest, AbsentMapIsTheTextNullAndNoDetailsIsNull) {
  ASSERT_TRUE(repo_.Log(ctx_, kLevelInfo, "scheduler", "x", Json(nullptr)).has_value());
  EXPECT_EQ(OnlyMeta(), "null");
  EXPECT_EQ(db_.Scalar("SELECT typeof(meta_json) FROM events"), "text");
  db_.Exec("DELETE FROM events");
  ASSERT_TRUE(repo_.Log(ctx_, kLevelInfo, "scheduler", "x", std::nullopt).has_value());
  EXPECT_EQ(OnlyMeta(), "NULL");
}

TEST_F(EventsTest, LevelOutsideTheFourIsRejectedAndNothingWritten) {
  auto st = repo_.Log(ctx_, "fatal", "job_run", "x", Json::object());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("CHECK constraint failed"));
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM events"), "0");
}

TEST_F(EventsTest, WriteEventLogsAFailureAndSkipsAMissingLogger) {
  std::vector<std::string> lines;
  core::Logger log([&](std::string_view line) { lines.emplace_back(line); });

  WriteEvent(nullptr, log, ctx_, kLevelInfo, "job_run", "run_started", Json::object());
  WriteEvent(&repo_, log, ctx_, kLevelInfo, "job_run", "run_started", Json::object());
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM events"), "1");
  EXPECT_TRUE(lines.empty());

  WriteEvent(&repo_, log, ctx_, "bogus", "alerts", "terminal_failure_alert_sent", std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  auto line = Json::parse(lines[0]);
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_EQ(line["msg"], "event log write failed");
  EXPECT_EQ(line["category"], "alerts");
  EXPECT_EQ(line["message"], "terminal_failure_alert_sent");
  EXPECT_THAT(line["error"].get<std::string>(), HasSubstr("CHECK constraint failed"));
}

}  // namespace
}  // namespace lurvik::events
