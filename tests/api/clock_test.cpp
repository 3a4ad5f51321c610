// One fake clock handed to every component, set once: every time the daemon writes or compares
// follows it, not the machine's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/router.h"
#include "api_fixture.h"
#include "core/rowtime.h"
#include "maintenance/service.h"
#include "runner/service.h"
#include "testutil/fake_clock.h"

namespace lurvik::api::testing {
namespace {

using namespace std::chrono_literals;
using core::Context;

core::Instant At(std::string_view text) {
  auto t = core::ParseRowTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(core::Instant{});
}

TEST(OneClock, MovesEveryTimeTheDaemonReads) {
  // Years away from the machine's clock, so that no reading of the real clock can pass for it.
  testutil::FakeClock clock(At("2041-05-06T07:08:09.5Z"));
  const std::string now = "2041-05-06T07:08:09.5Z";

  testutil::TempDir dir;
  auto store = db::Store::OpenAndMigrate(Context::Background(), dir.Join("lurvik.db"));
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  jobs::Repository jobs(**store, clock);
  runs::Repository runs(**store, clock);
  events::Repository events(**store, clock);
  settings::Repository settings(**store, clock);
  maintenance::Service maintenance(**store, clock);
  core::Logger quiet([](std::string_view) {});
  runner::Service runner(quiet, jobs, runs, nullptr, events, dir.Join("out"), 1, clock);
  FakeScheduler scheduler;
  FakeRunner runnerView;

  Dependencies deps;
  deps.Logger = quiet;
  deps.Store = store->get();
  deps.Jobs = &jobs;
  deps.Runs = &runs;
  deps.Maintenance = &maintenance;
  deps.Events = &events;
  deps.Runner = &runnerView;
  deps.Settings = &settings;
  deps.Scheduler = &scheduler;
  deps.StartedAt = clock.Now() - 90s;
  deps.Clock = &clock;
  http::Handler router = NewRouter(deps);
  auto call = [&](std::string method, std::string path, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = std::move(path);
    req.body = std::move(body);
    req.remoteAddr = "127.0.0.1:50000";
    return router(req);
  };
  auto column = [&](const std::string& sql) {
    auto conn = (*store)->Acquire(Context::Background());
    EXPECT_TRUE(conn.has_value());
    auto texts = conn->QueryAll(sql, {}, [](const db::Stmt& s) { return s.Text(0); });
    EXPECT_TRUE(texts.has_value()) << core::ErrorText(texts);
    return texts.value_or(std::vector<std::string>{});
  };

  auto health = call("GET", "/health");
  EXPECT_NE(health.body.find("\"uptime_sec\":90"), std::string::npos) << health.body;

  // A job that fails once and may retry once after about a minute.
  auto created = call("POST", "/jobs",
                      R"({"name":"n","type":"shell","schedule":"0 3 * * *","timezone":"UTC",)"
                      R"("payload":{"command":"exit 3"},"retry_max":1,"retry_backoff_sec":60})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string jobID = core::Json::parse(created.body).value("id", "");
  EXPECT_EQ(column("SELECT created_at FROM jobs"), std::vector<std::string>{now});

  // Run-now is scheduled at the clock's now, and the runner claims it as due.
  auto queued = call("POST", "/jobs/" + jobID + "/run");
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(column("SELECT scheduled_at FROM job_runs"), std::vector<std::string>{now});
  runner::ProcessResult processed = runner.processOne(Context::Background());
  EXPECT_TRUE(processed.processed);
  EXPECT_FALSE(processed.err.has_value());
  EXPECT_EQ(column("SELECT started_at || ' ' || finished_at || ' ' || duration_ms FROM job_runs "
                   "WHERE attempt = 0"),
            std::vector<std::string>{now + " " + now + " 0"});

  // The retry is due a backed-off minute (plus or minus a fifth) after the clock's now.
  auto retry = column("SELECT scheduled_at FROM job_runs WHERE attempt = 1");
  ASSERT_EQ(retry.size(), 1u);
  auto due = At(retry[0]);
  EXPECT_GE(due, clock.Now() + 48s) << retry[0];
  EXPECT_LE(due, clock.Now() + 72s) << retry[0];

  // Every event is stamped with the clock's now.
  auto stamps = column("SELECT DISTINCT created_at FROM events");
  EXPECT_EQ(stamps, std::vector<std::string>{now});
  ASSERT_TRUE(settings.Upsert(Context::Background(), "k", "v").has_value());
  EXPECT_EQ(column("SELECT updated_at FROM settings WHERE key = 'k'"),
            std::vector<std::string>{now});

  // The purge cut-off follows the clock: two days later nothing is old enough, three days later
  // both runs are.
  clock.Advance(48h);
  auto early = maintenance.PurgeRuns(Context::Background(), 2, false);
  ASSERT_TRUE(early.has_value()) << early.error().Message();
  EXPECT_EQ(early->DeletedRuns, 0);
  clock.Advance(24h);
  auto late = maintenance.PurgeRuns(Context::Background(), 2, false);
  ASSERT_TRUE(late.has_value()) << late.error().Message();
  EXPECT_EQ(late->DeletedRuns, 2);
}

}  // namespace
}  // namespace lurvik::api::testing
