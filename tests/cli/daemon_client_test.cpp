#include "cli/daemon_client.h"

#include <gtest/gtest.h>

#include "cli/session.h"
#include "http/server.h"
#include "testutil/http_test_server.h"

namespace lurvik::cli {
namespace {

TEST(DaemonClientTest, AddressesBecomeAURLAndTheHostTheGuardAccepts) {
  struct Case {
    std::string addr, url, host;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:9480", "http://127.0.0.1:9480", "127.0.0.1:9480"},
           {"localhost:8080", "http://localhost:8080", "localhost:8080"},
           {":9480", "http://127.0.0.1:9480", "127.0.0.1:9480"},
           {"0.0.0.0:1234", "http://127.0.0.1:1234", "127.0.0.1:1234"},
           {"[::]:1234", "http://[::1]:1234", "[::1]:1234"},
           {"[::1]:5", "http://[::1]:5", "[::1]:5"},
           {"127.0.0.1", "http://127.0.0.1:9480", "127.0.0.1:9480"},
       }) {
    Endpoint e = EndpointFor(c.addr);
    EXPECT_EQ(e.baseURL, c.url) << c.addr;
    EXPECT_EQ(e.host, c.host) << c.addr;
  }
}

TEST(DaemonClientTest, ErrorAnswersAreShownInWords) {
  struct Case {
    int status;
    std::string body, text;
  };
  for (const Case& c : std::vector<Case>{
           {404, "{\"error\":\"job_not_found\"}\n", "no such job (job_not_found)"},
           {400, R"({"error":"invalid_timezone"})",
            "the time zone is not known (invalid_timezone)"},
           {500, R"({"error":"some_new_code"})", "some_new_code"},
           {405, "", "the daemon answered 405 Method Not Allowed"},
           {404, "404 page not found\n", "the daemon answered 404 Not Found"},
       }) {
    EXPECT_EQ(AnswerError(c.status, c.body).Message(), c.text) << c.body;
  }
}

TEST(DaemonClientTest, SendsTheHostAndReadsTheAnswer) {
  testutil::TestServer server([](const http::Request& req) {
    if (req.path == "/jobs" && req.method == "POST") {
      return http::Response(201, {{"Content-Type", "application/json"}}, R"({"id":"job_1"})");
    }
    return http::Response(404, {{"Content-Type", "application/json"}},
                          R"({"error":"run_not_found"})");
  });
  std::string addr = server.URL("").substr(std::string("http://").size());
  DaemonClient client(addr);
  auto created = client.CallJSON("POST", "/jobs", R"({"name":"x"})");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ((*created)["id"], "job_1");
  auto seen = server.Requests().at(0);
  EXPECT_EQ(seen.headers.Get("Host"), addr);
  EXPECT_EQ(seen.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"name":"x"})");

  auto missing = client.CallJSON("GET", "/runs/run_x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no such run (run_not_found)");
}

TEST(DaemonClientTest, NobodyListeningIsOneLineThatSaysHowToStartTheDaemon) {
  testutil::RefusingPort refusing;
  std::string addr = refusing.URL("").substr(std::string("http://").size());
  auto res = DaemonClient(addr).Call("GET", "/health");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrNoDaemon()));
  EXPECT_EQ(res.error().Message(), "no daemon at " + addr +
                                       ": connection refused, start it with scripts/run.sh or "
                                       "daemon");
}

TEST(PickJobTest, AnIdentifierWinsAndAnAmbiguousNameListsItsCandidates) {
  core::Json jobs = core::Json::parse(R"([
    {"id":"job_1","name":"dup","schedule":"@hourly","timezone":"UTC"},
    {"id":"job_2","name":"dup","schedule":"@daily","timezone":"Local"},
    {"id":"job_3","name":"job_1","schedule":"@daily","timezone":"UTC"},
    {"id":"job_4","name":"solo","schedule":"@daily","timezone":"UTC"}])");
  EXPECT_EQ((*PickJob(jobs, "solo"))["id"], "job_4");
  EXPECT_EQ((*PickJob(jobs, "job_2"))["id"], "job_2");
  EXPECT_EQ((*PickJob(jobs, "job_1"))["id"], "job_1");
  auto dup = PickJob(jobs, "dup");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "job name \"dup\" is ambiguous; give one of the identifiers instead. Candidates:\n"
            "  job_1  @hourly  UTC\n"
            "  job_2  @daily  Local");
  EXPECT_EQ(PickJob(jobs, "none").error().Message(), "no job named or identified as \"none\"");
}

TEST(PickJobTest, PathSegmentsAreEscaped) {
  EXPECT_EQ(PathEscape("job_abc-1.2~"), "job_abc-1.2~");
  EXPECT_EQ(PathEscape("a/b c?d"), "a%2Fb%20c%3Fd");
}

}  // namespace
}  // namespace lurvik::cli
