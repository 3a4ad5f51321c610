#include "runner/http_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/awake_clock.h"
#include "runner_fixture.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_dir.h"

namespace lurvik::runner {
namespace {

using namespace std::chrono_literals;
using core::Context;
using ::testing::HasSubstr;
using testutil::CannedServer;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::TestServer;

jobs::Record httpJob(nlohmann::json payload, int64_t timeoutSec = 30) {
  jobs::Record job;
  job.ID = "job_1";
  job.Type = "http";
  job.PayloadJSON = payload.is_string() ? payload.get<std::string>() : payload.dump();
  job.TimeoutSec = timeoutSec;
  return job;
}

// "status exit error path tail" in one line, so one assertion shows the whole outcome.
std::string flat(const runOutcome& o) {
  return o.status + " " + (o.exitCode ? std::to_string(*o.exitCode) : "-") + " [" + o.errorMsg +
         "] [" + o.outputPath + "] [" + o.outputTail + "]";
}

http::Response answer(int status, std::string body = "", http::Headers headers = {}) {
  http::Response res;
  res.status = status;
  res.body = std::move(body);
  res.headers = std::move(headers);
  return res;
}

class HTTPJobTest : public ::testing::Test {
 protected:
  runOutcome run(nlohmann::json payload, int64_t timeoutSec = 30,
                 const Context& ctx = Context::Background()) {
    return executeHTTP(ctx, dir_.Join("out"), "run_1", httpJob(std::move(payload), timeoutSec));
  }
  std::string logPath() const { return dir_.Join("out/run_1.log"); }
  bool logExists() const {
    struct stat st {};
    return ::stat(logPath().c_str(), &st) == 0;
  }

  TempDir dir_;
  TestServer server_{[](const http::Request& req) {
    if (req.path == "/empty") return answer(204);
    if (req.path == "/boom") return answer(500, "boom");
    if (req.path == "/big") return answer(200, std::string(65536, 'a') + std::string(34464, 'b'));
    if (req.path == "/moved") return answer(302, "", {{"Location", "/landing"}});
    if (req.path == "/landing") return answer(200, "  welcome  \n");
    return answer(200, "hello");
  }};
};

TEST_F(HTTPJobTest, AnswersBecomeOutcomes) {
  struct Case {
    std::string name;
    nlohmann::json payload;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"blank-padded url",
            {{"url", "  " + server_.URL("/plain") + " \t"}},
            "success 200 [] [] [200 OK\nhello]"},
           {"no content", {{"url", server_.URL("/empty")}}, "success 204 [] [] [204 No Content]"},
           {"redirect", {{"url", server_.URL("/moved")}}, "success 200 [] [] [200 OK\n  welcome]"},
       }) {
    EXPECT_EQ(flat(run(c.payload)), c.want) << c.name;
  }
  EXPECT_FALSE(logExists());
  auto seen = server_.Requests();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/plain");
}

TEST_F(HTTPJobTest, AFailureStatusKeepsTheOutputInAFile) {
  runOutcome out = run({{"url", server_.URL("/boom")}});
  EXPECT_EQ(flat(out),
            "failed 500 [http_status_500] [" + logPath() + "] [500 Internal Server Error\nboom]");
  EXPECT_EQ(ReadFile(logPath()), "500 Internal Server Error\nboom");
}

TEST_F(HTTPJobTest, OnlyTheFirst65536BodyBytesAreRead) {
  runOutcome out = run({{"url", server_.URL("/big")}});
  EXPECT_EQ(out.status, "success");
  EXPECT_EQ(out.exitCode, 200);
  // The tail ends where the read stopped: within the 'a's, none of the 'b's after them.
  EXPECT_EQ(out.outputTail, std::string(8192, 'a'));
}

TEST_F(HTTPJobTest, MethodHeadersAndBodyAreSentAsTheJobSays) {
  runOutcome out = run({{"method", " post "},
                        {"url", server_.URL("/submit")},
                        {"body", R"({"k":1})"},
                        {"headers",
                         {{"x-request-source", "lurvik"},
                          {"content-type", "application/json"},
                          {"X-REQUEST-ID", "42"},
                          {"x-null", nullptr}}},
                        {"ignored", true}});
  EXPECT_EQ(out.status, "success") << flat(out);
  const http::Request seen = server_.Requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"k":1})");
  std::vector<std::string> names;
  for (const auto& f : seen.headers) names.push_back(f.name);
  EXPECT_THAT(names, ::testing::IsSupersetOf(
                         {"X-Request-Source", "Content-Type", "X-Request-Id", "X-Null"}));
  EXPECT_EQ(seen.headers.Get("X-Request-Source"), "lurvik");
  EXPECT_EQ(seen.headers.Get("Content-Type"), "application/json");
}

TEST_F(HTTPJobTest, JobsThatCannotBeSentFailWithTheirCode) {
  struct Case {
    nlohmann::json payload;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"not json", "invalid_http_payload"},
           {nlohmann::json::array({1}).dump(), "invalid_http_payload"},
           {{{"url", 5}}, "invalid_http_payload"},
           {{{"url", "http://x"}, {"method", true}}, "invalid_http_payload"},
           {{{"url", "http://x"}, {"headers", {{"X-A", 1}}}}, "invalid_http_payload"},
           {{{"url", "http://x"}, {"headers", "X-A: 1"}}, "invalid_http_payload"},
           {"null", "url_required"},
           {{{"method", "GET"}}, "url_required"},
           {{{"url", " \t "}}, "url_required"},
           {{{"url", server_.URL()}, {"method", "PO ST"}}, "invalid_http_request"},
           {{{"url", "http://[::1"}}, "invalid_http_request"},
       }) {
    EXPECT_EQ(flat(run(c.payload)), "failed - [" + c.error + "] [] []") << c.payload.dump();
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HTTPJobTest, HeaderInjectionIsRefusedBeforeSending) {
  runOutcome out = run({{"url", server_.URL()}, {"headers", {{"X-Evil", "a\r\nX-Injected: 1"}}}});
  EXPECT_EQ(flat(out), R"(failed - [invalid header field value for "X-Evil"] [] [])");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HTTPJobTest, SendAndReadFailures) {
  testutil::RefusingPort refusing;
  runOutcome refused = run({{"url", refusing.URL()}});
  EXPECT_EQ(refused.status, "failed");
  EXPECT_FALSE(refused.exitCode);
  // libcurl's own words, not one of the daemon's codes.
  EXPECT_THAT(refused.errorMsg, HasSubstr("Couldn't connect to server"));

  CannedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  EXPECT_EQ(flat(run({{"url", cut.URL()}})), "failed - [http_read_failed] [] []");
}

TEST_F(HTTPJobTest, AServerThatNeverAnswersTimesOut) {
  testutil::SilentListener silent;
  auto started = lurvik::core::AwakeClock::now();
  runOutcome out = run({{"url", silent.URL()}}, /*timeoutSec=*/2);
  auto took = lurvik::core::AwakeClock::now() - started;
  EXPECT_EQ(flat(out), "timed_out - [http_request_timed_out] [] []");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 20s);
}

TEST_F(HTTPJobTest, CancellationAbortsTheRequestWithinASecond) {
  testutil::StalledServer stalled;
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return run({{"url", stalled.URL()}}, /*timeoutSec=*/60, ctx);
  });
  ASSERT_TRUE(stalled.WaitForRequest());
  auto cancelledAt = lurvik::core::AwakeClock::now();
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_LT(lurvik::core::AwakeClock::now() - cancelledAt, 1s);
  EXPECT_EQ(flat(done.get()), "cancelled - [http_request_cancelled] [] []");
}

// Through the runner: cancellation by job and the runner's stop both end an HTTP run whose server
// never answers.
class HTTPRunTest : public testing::RunnerFixture {
 protected:
  // An HTTP job against url with a 60 s time-out and retries, and a run of it queued now.
  std::pair<jobs::Record, runs::Record> queueHTTPJob(const std::string& url) {
    jobs::CreateInput in;
    in.Name = "stalled";
    in.Type = "http";
    in.Schedule = "@hourly";
    in.Timezone = "UTC";
    in.PayloadJSON = nlohmann::json{{"url", url}}.dump();
    in.TimeoutSec = 60;
    in.RetryMax = 3;
    in.OverlapPolicy = "skip";
    auto job = jobsRepo_->Create(Context::Background(), in);
    EXPECT_TRUE(job) << job.error().Message();
    jobs::Record record = job.value_or(jobs::Record{});
    return {record, Enqueue(record.ID)};
  }
};

TEST_F(HTTPRunTest, CancelByJobEndsAStalledRequest) {
  testutil::StalledServer stalled;
  auto [job, queued] = queueHTTPJob(stalled.URL());

  Service& runner = MakeService(1);
  ASSERT_TRUE(runner.Start(Context::Background()));
  ASSERT_TRUE(stalled.WaitForRequest());
  EXPECT_EQ(runner.CancelRunningByJob(job.ID), 1);
  ASSERT_TRUE(WaitForStatus(queued.ID, "cancelled"));
  runs::Record done = Run(queued.ID);
  EXPECT_EQ(done.ErrorMsg.value_or(""), "http_request_cancelled");
  EXPECT_FALSE(done.ExitCode);
  runner.Stop(Context::Background());
  // Cancelled runs neither retry nor alert.
  EXPECT_EQ(RunsOf(job.ID).size(), 1u);
  EXPECT_TRUE(notifier_.Calls().empty());
}

TEST_F(HTTPRunTest, AStopDoesNotWaitForASlowServer) {
  testutil::StalledServer stalled;
  auto [job, queued] = queueHTTPJob(stalled.URL());
  Service& runner = MakeService(1);
  ASSERT_TRUE(runner.Start(Context::Background()));
  ASSERT_TRUE(stalled.WaitForRequest());
  auto stopping = lurvik::core::AwakeClock::now();
  runner.Stop(Context::Background());
  // Far below the job's 60 s time-out, which a stop waiting for the server would take.
  EXPECT_LT(lurvik::core::AwakeClock::now() - stopping, 10s);
  runs::Record done = Run(queued.ID);
  EXPECT_EQ(done.Status, "cancelled");
  EXPECT_EQ(done.ErrorMsg.value_or(""), "http_request_cancelled");
}

}  // namespace
}  // namespace lurvik::runner
