// The alert rules as settings, the streak rules of the alerts service (after N failures, once per
// streak, recovery) against a local webhook, and the state's queries and their plans.
#include "alerts/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alerts/service.h"
#include "alerts/state.h"
#include "events/repository.h"
#include "jobs/repository.h"
#include "runs/repository.h"
#include "testutil/fake_clock.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_store.h"

namespace lurvik::alerts {
namespace {

using namespace std::chrono_literals;
using core::Context;

TEST(AlertRulesTest, StoredRulesReadBackAndBadTextReadsAsTheDefault) {
  testutil::TempStore store;
  settings::Repository settings(store.store());
  auto fresh = LoadRules(Context::Background(), settings);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, Rules{});

  Rules all{.afterFailures = 4,
            .oncePerStreak = true,
            .onRecovery = true,
            .lateAfterSec = 90,
            .overrunAfterSec = 7200,
            .desktop = true};
  ASSERT_TRUE(SaveRules(Context::Background(), settings, all));
  EXPECT_EQ(*LoadRules(Context::Background(), settings), all);

  // Written behind the API's back: text, a boolean other than 0 and 1, numbers out of range.
  for (auto [key, value] :
       std::vector<std::pair<std::string_view, std::string>>{{kAlertAfterFailures, "0"},
                                                             {kAlertOncePerStreak, "2"},
                                                             {kAlertOnRecovery, "yes"},
                                                             {kAlertLateAfterSec, "-4"},
                                                             {kAlertOverrunAfterSec, "1e3"},
                                                             {kAlertDesktop, ""}}) {
    ASSERT_TRUE(settings.Upsert(Context::Background(), key, value));
  }
  EXPECT_EQ(*LoadRules(Context::Background(), settings), Rules{});
}

http::Response answer(int status) {
  http::Response res;
  res.status = status;
  return res;
}

// The alerts service with its state over a real store, driven the way the runner drives it: a
// terminal failure is admitted, then sent and recorded; a success is told.
class StreakRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jobs::CreateInput in;
    in.Name = "flaky";
    in.Type = "shell";
    in.Schedule = "*/5 * * * *";
    in.Timezone = "UTC";
    in.PayloadJSON = R"({"command":"false"})";
    in.TimeoutSec = 30;
    in.OverlapPolicy = "skip";
    auto job = jobsRepo_.Create(Context::Background(), in);
    ASSERT_TRUE(job);
    job_ = *job;
    ASSERT_TRUE(
        settings_.Upsert(Context::Background(), settings::kAlertWebhookURL, hook_.URL("/hook")));
  }

  void setRules(const Rules& rules) {
    ASSERT_TRUE(SaveRules(Context::Background(), settings_, rules));
  }

  // One finished run of the job with the given status, as stored.
  runs::Record finish(std::string_view status) {
    auto queued =
        runsRepo_.CreateQueuedWithAttempt(Context::Background(), job_.ID, clock_.Now() - 1s, 0);
    EXPECT_TRUE(queued);
    EXPECT_TRUE(runsRepo_.ClaimNextDue(Context::Background()));
    EXPECT_TRUE(runsRepo_.MarkFinished(Context::Background(), queued->ID, status,
                                       status == "success" ? 0 : 1, "", "", "", 5));
    return *runsRepo_.GetByID(Context::Background(), queued->ID);
  }

  // What the runner does at a terminal failure; true when an alert was sent.
  bool fail() {
    runs::Record run = finish(runs::kStatusFailed);
    if (!service_.AdmitTerminalFailure(Context::Background(), job_, run)) return false;
    EXPECT_TRUE(service_.NotifyTerminalFailure(Context::Background(), job_, run));
    return true;
  }
  void succeed() {
    runs::Record run = finish(runs::kStatusSuccess);
    service_.NotifyRunSucceeded(Context::Background(), job_, run);
  }
  // The "event" of each document the webhook received, in order.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const auto& req : hook_.Requests()) {
      out.push_back(nlohmann::json::parse(req.body)["event"]);
    }
    return out;
  }

  testutil::TestServer hook_{[](const http::Request&) { return answer(204); }};
  testutil::FakeClock clock_{*core::ParseRowTime("2026-03-03T03:00:00Z")};
  testutil::TempStore store_;
  jobs::Repository jobsRepo_{store_.store()};
  runs::Repository runsRepo_{store_.store()};
  settings::Repository settings_{store_.store()};
  events::Repository events_{store_.store()};
  State state_{store_.store(), clock_};
  Service service_{core::Logger([](std::string_view) {}), settings_, clock_,
                   Service::Options{.state = &state_, .events = &events_, .runs = &runsRepo_}};
  jobs::Record job_;
};

TEST_F(StreakRulesTest, DefaultsAlertEveryFailureAndNeverARecovery) {
  EXPECT_TRUE(fail());
  EXPECT_TRUE(fail());
  succeed();
  EXPECT_TRUE(fail());
  EXPECT_EQ(received(), (std::vector<std::string>{"job_terminal_failure", "job_terminal_failure",
                                                  "job_terminal_failure"}));
  // The service writes no alert events of its own for these: the runner does.
  EXPECT_EQ(store_.Scalar("SELECT COUNT(*) FROM events"), "0");
}

TEST_F(StreakRulesTest, AfterThreeFailuresTheThirdAndFourthAlert) {
  setRules({.afterFailures = 3});
  std::vector<bool> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(fail());
  EXPECT_EQ(sent, (std::vector<bool>{false, false, true, true}));
  // A success starts the count again.
  succeed();
  EXPECT_FALSE(fail());
  EXPECT_EQ(received().size(), 2u);
}

TEST_F(StreakRulesTest, OncePerStreakAlertsOnlyTheThirdUntilASuccess) {
  setRules({.afterFailures = 3, .oncePerStreak = true});
  std::vector<bool> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(fail());
  EXPECT_EQ(sent, (std::vector<bool>{false, false, true, false, false}));
  succeed();
  sent.clear();
  for (int i = 0; i < 3; ++i) sent.push_back(fail());
  EXPECT_EQ(sent, (std::vector<bool>{false, false, true}));
}

TEST_F(StreakRulesTest, RecoveryFollowsOnlyAStreakThatAlerted) {
  setRules({.afterFailures = 2, .onRecovery = true});
  // A streak that never reached the threshold: its end is no recovery.
  EXPECT_FALSE(fail());
  succeed();
  EXPECT_TRUE(received().empty());

  EXPECT_FALSE(fail());
  EXPECT_TRUE(fail());
  succeed();
  // Only the first success after it.
  succeed();
  EXPECT_EQ(received(), (std::vector<std::string>{"job_terminal_failure", "job_recovered"}));
  auto doc = nlohmann::json::parse(hook_.Requests().back().body);
  EXPECT_EQ(doc["run"]["status"], "success");
  EXPECT_EQ(doc["run"]["exit_code"], 0);
  EXPECT_EQ(doc["job"]["name"], "flaky");
  EXPECT_EQ(store_.Column("SELECT message FROM events WHERE category = 'alerts'"),
            std::vector<std::string>{"job_recovered_alert_sent"});
}

TEST_F(StreakRulesTest, ARecoveryThatCannotBeSentIsRecordedAsFailed) {
  setRules({.onRecovery = true});
  EXPECT_TRUE(fail());
  testutil::RefusingPort refusing;
  ASSERT_TRUE(settings_.Upsert(Context::Background(), settings::kAlertWebhookURL, refusing.URL()));
  succeed();
  EXPECT_EQ(store_.Column("SELECT message FROM events WHERE category = 'alerts'"),
            std::vector<std::string>{"job_recovered_alert_failed"});
  EXPECT_EQ(store_.Scalar("SELECT level FROM events WHERE category = 'alerts'"), "error");
}

// The plan of a statement, its detail lines joined.
std::string plan(testutil::TempStore& store, std::string_view sql) {
  std::string out;
  auto conn = store.store().Acquire(Context::Background());
  auto stmt = conn->Prepare("EXPLAIN QUERY PLAN " + std::string(sql));
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return out;
  while (true) {
    auto row = stmt->Step();
    if (!row || !*row) break;
    out += stmt->Text(3) + " | ";
  }
  return out;
}

TEST(AlertStateTest, TheWatchAndHistoryQueriesReadThroughTheirIndexes) {
  testutil::TempStore store;
  std::string late = plan(store, kLateRunsSQL);
  EXPECT_THAT(
      late, ::testing::HasSubstr("SEARCH r USING INDEX idx_job_runs_queued_due (scheduled_at<?)"));
  EXPECT_THAT(late, ::testing::HasSubstr("SEARCH m USING PRIMARY KEY (run_id=? AND kind=?)"));
  EXPECT_THAT(late, ::testing::Not(::testing::HasSubstr("SCAN r ")));
  EXPECT_THAT(late, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
  std::string overrun = plan(store, kOverrunRunsSQL);
  EXPECT_THAT(
      overrun,
      ::testing::HasSubstr(
          "SEARCH r USING INDEX idx_job_runs_status_started_desc (status=? AND started_at<?)"));
  EXPECT_THAT(overrun, ::testing::HasSubstr("SEARCH m USING PRIMARY KEY (run_id=? AND kind=?)"));
  EXPECT_THAT(overrun, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
  std::string history = plan(store, kHistorySQL);
  EXPECT_THAT(history,
              ::testing::HasSubstr("USING INDEX idx_events_category_created (category=?)"));
  EXPECT_THAT(history, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
}

TEST(AlertStateTest, ARunAlertIsTakenOncePerKind) {
  testutil::TempStore store;
  testutil::FakeClock clock{*core::ParseRowTime("2026-03-03T03:00:00Z")};
  store.Exec(
      "INSERT INTO jobs (id, name, type, schedule, timezone, payload_json, created_at, "
      "updated_at) VALUES ('job_1', 'j', 'shell', '@daily', 'UTC', '{}', 'x', 'x')");
  store.Exec(
      "INSERT INTO job_runs (id, job_id, scheduled_at, status, created_at, updated_at) VALUES "
      "('run_1', 'job_1', '2026-03-03T02:00:00Z', 'queued', 'x', 'x')");
  State state(store.store(), clock);
  EXPECT_EQ(*state.TakeRunAlert(Context::Background(), "run_1", kRunLate), true);
  EXPECT_EQ(*state.TakeRunAlert(Context::Background(), "run_1", kRunLate), false);
  EXPECT_EQ(*state.TakeRunAlert(Context::Background(), "run_1", kRunOverrun), true);
  // Deleting the run (a purge) takes its marks with it.
  store.Exec("DELETE FROM job_runs WHERE id = 'run_1'");
  EXPECT_EQ(store.Scalar("SELECT COUNT(*) FROM alert_run_marks"), "0");
}

}  // namespace
}  // namespace lurvik::alerts
