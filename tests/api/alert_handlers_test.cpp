// The alert rules resource, the test alert and the alert history over a real store.
#include <gtest/gtest.h>

#include <string>

#include "alerts/service.h"
#include "api/handlers.h"
#include "api_fixture.h"
#include "testutil/http_test_server.h"

namespace lurvik::api::testing {
namespace {

class AlertEndpointsTest : public ApiTest {
 protected:
  std::string stored(std::string_view key) {
    auto v = settings_->Get(core::Context::Background(), key);
    return v ? *v : "-";
  }
};

TEST_F(AlertEndpointsTest, RulesReadAsDefaultsAndAPutReplacesTheWholeSet) {
  const std::string defaults =
      R"({"alert_after_failures":1,"alert_desktop":false,"alert_late_after_sec":0,)"
      R"("alert_on_recovery":false,"alert_once_per_streak":false,"alert_overrun_after_sec":0})"
      "\n";
  auto fresh = Do("GET", "/settings/alert-rules");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, defaults);

  auto put =
      Do("PUT", "/settings/alert-rules",
         R"({"alert_after_failures":3,"alert_once_per_streak":true,"alert_on_recovery":true,)"
         R"("alert_late_after_sec":60,"alert_overrun_after_sec":3600,"alert_desktop":true})");
  EXPECT_EQ(put.status, 200);
  const std::string all =
      R"({"alert_after_failures":3,"alert_desktop":true,"alert_late_after_sec":60,)"
      R"("alert_on_recovery":true,"alert_once_per_streak":true,"alert_overrun_after_sec":3600})"
      "\n";
  EXPECT_EQ(put.body, all);
  EXPECT_EQ(Do("GET", "/settings/alert-rules").body, all);
  EXPECT_EQ(stored("alert_once_per_streak"), "1");
  EXPECT_EQ(stored("alert_overrun_after_sec"), "3600");

  // Members left out take their defaults, not the values stored before.
  auto partial = Do("PUT", "/settings/alert-rules", R"({"alert_late_after_sec":5})");
  EXPECT_EQ(Body(partial)["alert_after_failures"], 1);
  EXPECT_EQ(Body(partial)["alert_desktop"], false);
  EXPECT_EQ(Body(partial)["alert_late_after_sec"], 5);

  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].category, "settings");
  EXPECT_EQ(events[0].message, "alert_rules_updated");
  EXPECT_EQ(events[0].meta["alert_after_failures"], 3);

  // The settings resource of old does not show the rules.
  EXPECT_FALSE(Body(Do("GET", "/settings")).contains("alert_after_failures"));
}

TEST_F(AlertEndpointsTest, RulesOutOfRangeAnswer400AndWriteNothing) {
  struct Case {
    std::string body;
    std::string code;
  } cases[] = {
      {"", "invalid_json_body"},
      {R"({"alert_desktop":"yes"})", "invalid_json_body"},
      {R"({"alert_after_failures":1.5})", "invalid_json_body"},
      {R"({"alert_unknown":1})", "invalid_json_body"},
      {R"({"alert_after_failures":0})", "alert_after_failures_must_be_positive"},
      {R"({"alert_late_after_sec":-1})", "alert_late_after_sec_must_not_be_negative"},
      {R"({"alert_overrun_after_sec":-5})", "alert_overrun_after_sec_must_not_be_negative"},
      {R"({"alert_after_failures":-2,"alert_late_after_sec":-1})",
       "alert_after_failures_must_be_positive"},
  };
  for (const Case& c : cases) {
    auto res = Do("PUT", "/settings/alert-rules", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, "{\"error\":\"" + c.code + "\"}\n") << c.body;
  }
  EXPECT_EQ(stored("alert_after_failures"), "-");
  EXPECT_TRUE(Events().empty());
}

TEST_F(AlertEndpointsTest, TestAlertReportsEachChannelInWords) {
  core::Logger quiet([](std::string_view) {});
  alerts::Service service(quiet, *settings_, core::SystemClock(),
                          alerts::Service::Options{.events = events_.get()});
  // Without the service the endpoint cannot send.
  EXPECT_EQ(Do("POST", "/settings/alerts/test").status, 503);
  deps_.Alerts = &service;

  // No channel configured: nothing to report, nothing recorded.
  auto none = Do("POST", "/settings/alerts/test");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"channels\":[]}\n");
  EXPECT_TRUE(Events().empty());

  testutil::RefusingPort refusing;
  Do("PUT", "/settings/alerts", R"({"alert_webhook_url":")" + refusing.URL("/hook") + "\"}");
  auto refused = Body(Do("POST", "/settings/alerts/test"));
  ASSERT_EQ(refused["channels"].size(), 1u);
  EXPECT_EQ(refused["channels"][0]["channel"], "webhook");
  EXPECT_EQ(refused["channels"][0]["delivered"], false);
  std::string words = refused["channels"][0]["outcome"];
  EXPECT_NE(
      words.find("not delivered: the connection to " + refusing.URL("/hook") + " was refused"),
      std::string::npos)
      << words;

  testutil::TestServer hook([](const http::Request&) {
    http::Response res;
    res.status = 500;
    return res;
  });
  Do("PUT", "/settings/alerts", R"({"alert_webhook_url":")" + hook.URL("/hook") + "\"}");
  auto answered = Body(Do("POST", "/settings/alerts/test"));
  EXPECT_EQ(answered["channels"][0]["outcome"],
            "not delivered: " + hook.URL("/hook") +
                " answered with status 500, and only a 2xx status counts as received");
  ASSERT_EQ(hook.Requests().size(), 1u);
  auto doc = core::Json::parse(hook.Requests()[0].body);
  EXPECT_EQ(doc["event"], "test_alert");
  EXPECT_EQ(doc["job"]["name"], "Test alert");

  // Both attempts are in the alert history, newest first, with their outcome.
  auto history = Body(Do("GET", "/settings/alerts/history"));
  ASSERT_EQ(history["alerts"].size(), 2u);
  EXPECT_EQ(history["alerts"][0]["message"], "test_alert_failed");
  EXPECT_EQ(history["alerts"][0]["level"], "error");
  EXPECT_EQ(history["alerts"][0]["details"]["channels"][0]["outcome"],
            answered["channels"][0]["outcome"]);
}

TEST_F(AlertEndpointsTest, HistoryHoldsTheLatestTwentyAlertEvents) {
  for (int i = 0; i < 25; ++i) {
    std::string at = fmt::format("2026-03-03T10:00:{:02}Z", i);
    Exec(
        "INSERT INTO events (id, level, category, message, meta_json, created_at) VALUES "
        "('evt_" +
        std::to_string(i) +
        "', 'info', 'alerts', 'terminal_failure_alert_sent', "
        "'{\"run_id\":\"run_" +
        std::to_string(i) + "\"}', '" + at + "')");
  }
  // Other categories are not alerts.
  Exec(
      "INSERT INTO events (id, level, category, message, meta_json, created_at) VALUES "
      "('evt_x', 'info', 'job_run', 'run_finished', NULL, '2026-03-03T11:00:00Z')");
  auto history = Body(Do("GET", "/settings/alerts/history"));
  ASSERT_EQ(history["alerts"].size(), 20u);
  EXPECT_EQ(history["alerts"][0]["id"], "evt_24");
  EXPECT_EQ(history["alerts"][0]["details"]["run_id"], "run_24");
  EXPECT_EQ(history["alerts"][19]["id"], "evt_5");
  EXPECT_EQ(history["alerts"][0]["created_at"], "2026-03-03T10:00:24Z");
}

}  // namespace
}  // namespace lurvik::api::testing
