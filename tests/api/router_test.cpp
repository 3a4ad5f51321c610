// Routing, the answer format, fault recovery and /health, through the router's handler.
#include "api/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "api/frame.h"
#include "api_fixture.h"
#include "core/clock.h"
#include "core/rowtime.h"
#include "version/version.h"

namespace lurvik::api::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sorted(std::vector<std::string_view> v) {
  std::vector<std::string> out(v.begin(), v.end());
  std::sort(out.begin(), out.end());
  return out;
}

using RouterTest = ApiTest;

TEST_F(RouterTest, MethodsAndPathsOutsideTheTable) {
  struct Case {
    std::string method, path;
    int status;
    std::vector<std::string> allow;
  };
  const Case cases[] = {
      {"HEAD", "/health", 405, {"GET"}},
      {"OPTIONS", "/jobs", 405, {"GET", "POST"}},
      {"PATCH", "/jobs/job_1", 405, {"DELETE", "GET", "PUT"}},
      {"GET", "/jobs/job_1/pause", 405, {"POST"}},
      {"PROPFIND", "/jobs", 405, {}},
      {"PROPFIND", "/nowhere", 405, {}},
      {"get", "/health", 405, {}},
  };
  for (const Case& c : cases) {
    auto res = Do(c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(sorted(res.headers.Values("Allow")), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(res.body, "") << c.method << " " << c.path;
  }
  for (std::string path :
       {"/jobs/", "/job", "/Jobs", "/health/", "/jobs//pause", "/", "/jobs/job_1/pause/x", "*"}) {
    auto res = Do("GET", path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
}

// The listed route table is what the router serves: every listed method and pattern reaches a
// handler (never the router's own 404 or 405), and a method the table does not list for a
// pattern gets 405 with exactly the listed methods in "Allow". The API's description is checked
// against this list.
TEST_F(RouterTest, RouteTableListsWhatIsServed) {
  std::map<std::string, std::vector<std::string>> methodsByPattern;
  for (const auto& [method, pattern] : RouteTable()) {
    methodsByPattern[pattern].push_back(method);
    std::string path = pattern;
    if (size_t at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "x_1");
    auto res = Do(method, path);
    EXPECT_NE(res.body, "404 page not found\n") << method << " " << pattern;
    EXPECT_NE(res.status, 405) << method << " " << pattern;
  }
  EXPECT_GE(methodsByPattern.size(), 16u);
  for (auto& [pattern, methods] : methodsByPattern) {
    std::string path = pattern;
    if (size_t at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "x_1");
    auto res = Do("PATCH", path);
    std::sort(methods.begin(), methods.end());
    EXPECT_EQ(res.status, 405) << pattern;
    EXPECT_EQ(sorted(res.headers.Values("Allow")), methods) << pattern;
  }
}

TEST_F(RouterTest, PathParameterIsOneSegmentUsedUnchanged) {
  auto res = Do("GET", "/jobs/No Such Job");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"job_not_found\"}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
}

TEST(WriteJSON, EscapesForHTMLAndEndsWithOneNewline) {
  auto res = writeJSON(201, core::Json{{"s", "<b>&</b>\xE2\x80\xA8\xE2\x80\xA9"}, {"a", 1}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.Values("Content-Type"), std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(res.body, "{\"a\":1,\"s\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\\u2028\\u2029\"}\n");

  auto bad = writeJSON(200, core::Json{{"s", "a\xFFz"}});
  auto parsed = core::Json::parse(bad.body);
  EXPECT_EQ(parsed["s"], "a\xEF\xBF\xBDz");

  core::OrderedJson record;
  record["z"] = 1;
  record["a"] = nullptr;
  EXPECT_EQ(writeJSON(200, record).body, "{\"z\":1,\"a\":null}\n");
}

TEST_F(RouterTest, EscapingAppliesToStoredTextInAnswers) {
  // A name with markup, a line separator and a byte that is not UTF-8 (decoded as U+FFFD), and
  // a payload whose kept bytes are not UTF-8 either.
  std::string id = CreateJob(
      "{\"name\":\"<script>&\xE2\x80\xA8\xFF\",\"type\":\"shell\",\"schedule\":\"@daily\","
      "\"timezone\":\"UTC\",\"payload\":{\"c\":\"\xFF\"}}");
  for (auto res : {Do("GET", "/jobs/" + id), Do("GET", "/jobs")}) {
    EXPECT_NE(res.body.find("\\u003cscript\\u003e\\u0026\\u2028\xEF\xBF\xBD"), std::string::npos)
        << res.body;
    EXPECT_EQ(res.body.find('<'), std::string::npos);
    EXPECT_EQ(res.body.find('\xFF'), std::string::npos);
    EXPECT_EQ(res.body.back(), '\n');
    EXPECT_EQ(res.body.find('\n'), res.body.size() - 1);
  }
  auto job = Body(Do("GET", "/jobs/" + id));
  EXPECT_EQ(job["payload_json"], "{\"c\":\"\xEF\xBF\xBD\"}");
}

// A scheduler whose status reads fault, to reach the recovery step.
class ThrowingScheduler : public FakeScheduler {
 public:
  bool Running() const override { throw std::runtime_error("status read broke"); }
};

TEST_F(RouterTest, FaultInAHandlerAnswers500WithEmptyBodyAndKeepsServing) {
  ThrowingScheduler broken;
  deps_.Scheduler = &broken;
  auto handler = Router();
  http::Request req;
  req.method = "GET";
  req.path = req.target = "/health";
  auto res = handler(req);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.headers.Has("Content-Type"));
  EXPECT_FALSE(res.headers.Has("Connection"));

  req.headers.Add("Connection", "Upgrade");
  res = handler(req);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.Get("Connection"), "close");

  req.path = req.target = "/jobs";
  EXPECT_EQ(handler(req).status, 200);
}

TEST_F(RouterTest, HealthReportsDatabaseAndServices) {
  deps_.StartedAt = core::SystemClock().Now() - 90s - 500ms;
  scheduler_.registered = 3;
  runner_.running = false;
  auto res = Do("GET", "/health");
  ASSERT_EQ(res.status, 200);
  auto body = Body(res);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["version"], version::BuildVersion);
  EXPECT_EQ(body["started_at"], core::FormatSeconds(deps_.StartedAt));
  EXPECT_EQ(body["started_at"].get<std::string>().back(), 'Z');
  EXPECT_GE(body["uptime_sec"].get<int64_t>(), 90);
  EXPECT_LT(body["uptime_sec"].get<int64_t>(), 90 + 600);
  EXPECT_EQ(body["db"], core::OrderedJson({{"status", "ok"}}));
  EXPECT_EQ(body["scheduler"], core::OrderedJson({{"registered_jobs", 3}, {"running", true}}));
  EXPECT_EQ(body["runner"], core::OrderedJson({{"running", false}}));
  EXPECT_EQ(body["maintenance"], core::OrderedJson({{"running", true}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"db", "maintenance", "runner", "scheduler",
                                            "started_at", "status", "uptime_sec", "version"}));
}

TEST_F(RouterTest, HealthStays200WithStoppedServicesAndLeavesOutUnwiredOnes) {
  scheduler_.running = false;
  deps_.Runner = nullptr;
  deps_.MaintenanceWorker = nullptr;
  auto res = Do("GET", "/health");
  ASSERT_EQ(res.status, 200);
  auto body = Body(res);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["scheduler"]["running"], false);
  EXPECT_FALSE(body.contains("runner"));
  EXPECT_FALSE(body.contains("maintenance"));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(RouterTest, HealthIsDegradedWhileTheConnectionIsHeldPastOneSecond) {
  // Another task holds the one connection for longer than the ping may wait.
  std::promise<void> held, release;
  std::thread holder([&] {
    auto conn = store_->Acquire(core::Context::Background());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto res = Do("GET", "/health");
  release.set_value();
  holder.join();

  EXPECT_EQ(res.status, 503);
  auto body = Body(res);
  EXPECT_EQ(body["status"], "degraded");
  EXPECT_EQ(body["db"], core::OrderedJson({{"status", "down"}}));
  EXPECT_TRUE(body.contains("scheduler"));
  EXPECT_TRUE(body.contains("version"));
  auto logs = LogLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "ERROR");
  EXPECT_EQ(logs[0]["msg"], "health check db ping failed");
  EXPECT_EQ(logs[0]["error"], "context deadline exceeded");

  EXPECT_EQ(Do("GET", "/health").status, 200);
}

}  // namespace
}  // namespace lurvik::api::testing
