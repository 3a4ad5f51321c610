#include "alerts/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/awake_clock.h"
#include "jobs/repository.h"
#include "runs/repository.h"
#include "testutil/fake_clock.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_store.h"

namespace lurvik::alerts {
namespace {

using namespace std::chrono_literals;
using core::Context;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::TestServer;

http::Response answer(int status) {
  http::Response res;
  res.status = status;
  return res;
}

jobs::Record shellJob() {
  jobs::Record job;
  job.ID = "job_0123456789abcdef01234567";
  job.Name = "nightly <backup> & sync";
  job.Type = "shell";
  job.Schedule = "0 3 * * *";
  job.Timezone = "Europe/Oslo";
  job.PayloadJSON = R"({"command":"backup"})";
  return job;
}

TEST(WebhookDocumentTest, TimedOutShellRun) {
  runs::Record run;
  run.ID = "run_1";
  run.JobID = "job_0123456789abcdef01234567";
  run.ScheduledAt = "2026-03-03T03:00:00Z";
  run.StartedAt = "2026-03-03T03:00:00.25Z";
  run.FinishedAt = "2026-03-03T03:00:02.253Z";
  run.Status = "timed_out";
  run.Attempt = 2;
  run.ErrorMsg = "command_timed_out";
  run.OutputPath = "/var/run-outputs/run_1.log";
  // A tail that begins inside a three-byte character (the end of a euro sign).
  run.OutputTail = "\x82\xAC 12 <ok> & \"done\"\n";
  run.DurationMS = 2003;
  core::Instant now = *core::ParseRowTime("2026-03-03T03:00:02.999Z");

  EXPECT_EQ(
      WebhookDocument(shellJob(), run, now),
      R"({"event":"job_terminal_failure","job":{"id":"job_0123456789abcdef01234567",)"
      R"("name":"nightly \u003cbackup\u003e \u0026 sync","schedule":"0 3 * * *",)"
      R"("timezone":"Europe/Oslo","type":"shell"},"run":{"attempt":2,"duration_ms":2003,)"
      R"("error_msg":"command_timed_out","exit_code":null,"finished_at":"2026-03-03T03:00:02.253Z",)"
      R"("id":"run_1","job_id":"job_0123456789abcdef01234567",)"
      "\"output_tail\":\"\xEF\xBF\xBD\xEF\xBF\xBD 12 \\u003cok\\u003e \\u0026 \\\"done\\\"\\n\","
      R"("scheduled_at":"2026-03-03T03:00:00Z","started_at":"2026-03-03T03:00:00.25Z",)"
      R"("status":"timed_out"},"timestamp":"2026-03-03T03:00:02Z"})");
}

TEST(WebhookDocumentTest, FailedHTTPRunAndAbsentFields) {
  jobs::Record job = shellJob();
  job.Name = "ping";
  job.Type = "http";
  runs::Record run;
  run.ID = "run_2";
  run.JobID = job.ID;
  run.ScheduledAt = "2026-03-03T03:00:00Z";
  run.Status = "failed";
  run.ExitCode = 500;
  run.ErrorMsg = "http_status_500";
  run.OutputTail = "500 Internal Server Error\nboom";
  core::Instant now = *core::ParseRowTime("2026-03-03T03:00:01Z");

  auto doc = nlohmann::json::parse(WebhookDocument(job, run, now));
  EXPECT_EQ(doc["job"]["type"], "http");
  const auto& r = doc["run"];
  EXPECT_EQ(r["exit_code"], 500);
  EXPECT_EQ(r["error_msg"], "http_status_500");
  EXPECT_EQ(r["output_tail"], "500 Internal Server Error\nboom");
  // Absent in the row: null for the numbers, empty text for the texts.
  EXPECT_TRUE(r["duration_ms"].is_null());
  EXPECT_EQ(r["started_at"], "");
  EXPECT_EQ(r["finished_at"], "");
  EXPECT_FALSE(r.contains("output_path"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"attempt", "duration_ms", "error_msg", "exit_code",
                                            "finished_at", "id", "job_id", "output_tail",
                                            "scheduled_at", "started_at", "status"}));
}

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed HTTP run as the runner stores it.
    jobs::CreateInput in;
    in.Name = "ping";
    in.Type = "http";
    in.Schedule = "*/5 * * * *";
    in.Timezone = "UTC";
    in.PayloadJSON = R"({"url":"http://127.0.0.1:9/"})";
    in.TimeoutSec = 30;
    in.OverlapPolicy = "skip";
    auto job = jobsRepo_.Create(Context::Background(), in);
    ASSERT_TRUE(job) << job.error().Message();
    job_ = *job;
    auto queued = runsRepo_.CreateQueuedWithAttempt(Context::Background(), job_.ID,
                                                    core::SystemClock().Now() - 1s, 0);
    ASSERT_TRUE(queued);
    ASSERT_TRUE(runsRepo_.ClaimNextDue(Context::Background()));
    ASSERT_TRUE(runsRepo_.MarkFinished(Context::Background(), queued->ID, "failed", 500,
                                       "http_status_500", "", "500 Internal Server Error\nboom",
                                       12));
    auto stored = runsRepo_.GetByID(Context::Background(), queued->ID);
    ASSERT_TRUE(stored);
    run_ = *stored;
  }

  void setWebhook(const std::string& url) {
    ASSERT_TRUE(settings_.Upsert(Context::Background(), settings::kAlertWebhookURL, url));
  }

  Service service(std::chrono::nanoseconds timeout = Service::kClientTimeout) {
    core::Logger logger(
        [this](std::string_view line) {
          std::lock_guard lk(logMu_);
          log_ += line;
        },
        core::Level::kInfo);
    return Service(logger.With("component", "alerts"), settings_, clock_, timeout);
  }
  std::string log() {
    std::lock_guard lk(logMu_);
    return log_;
  }

  testutil::FakeClock clock_{*core::ParseRowTime("2026-03-03T03:00:02.999Z")};
  testutil::TempStore store_;
  jobs::Repository jobsRepo_{store_.store()};
  runs::Repository runsRepo_{store_.store()};
  settings::Repository settings_{store_.store()};
  jobs::Record job_;
  runs::Record run_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(AlertsTest, PostsTheDocumentOfTheStoredRun) {
  TestServer hook([](const http::Request&) { return answer(204); });
  setWebhook("  " + hook.URL("/hook?token=t") + "\n");

  ASSERT_TRUE(service().NotifyTerminalFailure(Context::Background(), job_, run_));

  auto seen = hook.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/hook?token=t");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  // Stamped by the service's clock, to the second.
  EXPECT_EQ(seen[0].body, WebhookDocument(job_, run_, clock_.Now()));
  EXPECT_THAT(seen[0].body, HasSubstr(R"("timestamp":"2026-03-03T03:00:02Z"})"));
  EXPECT_THAT(seen[0].body, HasSubstr(R"("exit_code":500)"));
  EXPECT_THAT(seen[0].body, ::testing::Not(::testing::EndsWith("\n")));

  EXPECT_THAT(log(), HasSubstr(R"("msg":"terminal failure alert sent","component":"alerts",)"
                               R"("job_id":")" +
                               job_.ID + R"(","run_id":")" + run_.ID + "\""));
}

TEST_F(AlertsTest, ANonSuccessAnswerIsAnError) {
  // "/status/N" answers N; a 302 without a Location is an answer like any other.
  TestServer hook([](const http::Request& req) { return answer(std::stoi(req.path.substr(8))); });
  for (int status : {500, 404, 302}) {
    setWebhook(hook.URL("/status/" + std::to_string(status)));
    auto st = service().NotifyTerminalFailure(Context::Background(), job_, run_);
    ASSERT_FALSE(st) << status;
    EXPECT_EQ(st.error().Message(), "webhook status code " + std::to_string(status));
  }
  EXPECT_EQ(hook.Requests().size(), 3u);
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("alert sent")));
}

TEST_F(AlertsTest, NothingIsSentWithoutAnAddress) {
  // No setting at all, then one of blanks only.
  ASSERT_TRUE(service().NotifyTerminalFailure(Context::Background(), job_, run_));
  setWebhook(" \t\n ");
  ASSERT_TRUE(service().NotifyTerminalFailure(Context::Background(), job_, run_));
  EXPECT_EQ(log(), "");
}

TEST_F(AlertsTest, FailuresToSendAreTheClientsErrors) {
  testutil::RefusingPort refusing;
  setWebhook(refusing.URL());
  auto refused = service().NotifyTerminalFailure(Context::Background(), job_, run_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("Couldn't connect to server"));

  setWebhook("http://[::1");
  auto unparsable = service().NotifyTerminalFailure(Context::Background(), job_, run_);
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error().Message(), StartsWith("parse url: "));
}

TEST_F(AlertsTest, AWebhookThatNeverAnswersIsGivenUp) {
  testutil::SilentListener silent;
  setWebhook(silent.URL());
  auto started = lurvik::core::AwakeClock::now();
  auto st = service(500ms).NotifyTerminalFailure(Context::Background(), job_, run_);
  ASSERT_FALSE(st);
  EXPECT_GE(lurvik::core::AwakeClock::now() - started, 500ms);
  EXPECT_TRUE(st.error().Is(core::ErrDeadlineExceeded())) << st.error().Message();
  EXPECT_THAT(st.error().Message(), StartsWith("http request timed out after 0.5s"));
}

}  // namespace
}  // namespace lurvik::alerts
