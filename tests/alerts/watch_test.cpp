// The watch for late and hung runs over a real store and a local webhook: one alert per run and
// kind, also across a restart, and nothing at all while the rules are off.
#include "alerts/watch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "events/repository.h"
#include "testutil/fake_clock.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_dir.h"

namespace lurvik::alerts {
namespace {

using namespace std::chrono_literals;
using core::Context;

http::Response answer(int status) {
  http::Response res;
  res.status = status;
  return res;
}

// Everything a daemon would hold, over one database file; a second Daemon over the same file is
// the daemon after a restart.
struct Daemon {
  explicit Daemon(const std::string& path, const core::Clock& clock)
      : store(std::move(*db::Store::OpenAndMigrate(Context::Background(), path))),
        jobs(*store, clock),
        runs(*store, clock),
        settings(*store, clock),
        events(*store, clock),
        state(*store, clock),
        service(quiet, settings, clock,
                Service::Options{.state = &state, .events = &events, .runs = &runs}),
        watch(quiet, service, state, settings, jobs, runs, clock, 10ms) {}

  core::Logger quiet{[](std::string_view) {}};
  std::unique_ptr<db::Store> store;
  jobs::Repository jobs;
  runs::Repository runs;
  settings::Repository settings;
  events::Repository events;
  State state;
  Service service;
  Watch watch;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(dir_.Join("lurvik.db"), clock_);
    jobs::CreateInput in;
    in.Name = "slow";
    in.Type = "shell";
    in.Schedule = "0 3 * * *";
    in.Timezone = "UTC";
    in.PayloadJSON = R"({"command":"sleep 100"})";
    in.TimeoutSec = 3600;
    in.OverlapPolicy = "allow";
    job_ = *daemon_->jobs.Create(Context::Background(), in);
    set(settings::kAlertWebhookURL, hook_.URL("/hook"));
  }

  void set(std::string_view key, const std::string& value) {
    ASSERT_TRUE(daemon_->settings.Upsert(Context::Background(), key, value));
  }
  // A run queued for the given time; claimed (running since now) when claim is set.
  std::string queue(core::Instant at, bool claim) {
    auto run = daemon_->runs.CreateQueuedWithAttempt(Context::Background(), job_.ID, at, 0);
    EXPECT_TRUE(run);
    if (claim) {
      EXPECT_TRUE(daemon_->runs.ClaimNextDue(Context::Background()));
    }
    return run->ID;
  }
  // (event, run id) of each document received.
  std::vector<std::pair<std::string, std::string>> received() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& req : hook_.Requests()) {
      auto doc = nlohmann::json::parse(req.body);
      out.emplace_back(doc["event"], doc["run"]["id"]);
    }
    return out;
  }
  std::vector<std::string> alertEvents() {
    std::vector<std::string> out;
    auto conn = daemon_->store->Acquire(Context::Background());
    auto rows =
        conn->QueryAll("SELECT message FROM events WHERE category = 'alerts' ORDER BY created_at",
                       {}, [](const db::Stmt& s) { return s.Text(0); });
    return rows ? *rows : out;
  }

  testutil::TempDir dir_;
  testutil::FakeClock clock_{*core::ParseRowTime("2026-03-03T03:00:00Z")};
  testutil::TestServer hook_{[](const http::Request&) { return answer(204); }};
  std::unique_ptr<Daemon> daemon_;
  jobs::Record job_;
};

TEST_F(WatchTest, RulesOffSendNothing) {
  queue(clock_.Now() - 24h, /*claim=*/true);
  queue(clock_.Now() - 24h, /*claim=*/false);
  daemon_->watch.Tick(Context::Background());
  EXPECT_TRUE(hook_.Requests().empty());
  EXPECT_EQ(daemon_->store->Acquire(Context::Background())
                ->QueryRow("SELECT COUNT(*) FROM alert_run_marks", {},
                           [](const db::Stmt& s) { return s.Int64(0); })
                .value_or(-1),
            0);
}

TEST_F(WatchTest, ARunQueuedPastItsTimeSendsOneRunLate) {
  set(kAlertLateAfterSec, "60");
  std::string due = queue(clock_.Now() - 30s, /*claim=*/false);
  std::string later = queue(clock_.Now() + 10min, /*claim=*/false);
  daemon_->watch.Tick(Context::Background());
  EXPECT_TRUE(hook_.Requests().empty());

  clock_.Advance(31s);
  daemon_->watch.Tick(Context::Background());
  daemon_->watch.Tick(Context::Background());
  ASSERT_EQ(received(), (decltype(received()){{"run_late", due}}));
  auto doc = nlohmann::json::parse(hook_.Requests()[0].body);
  EXPECT_EQ(doc["run"]["status"], "queued");
  EXPECT_EQ(doc["job"]["id"], job_.ID);
  EXPECT_EQ(doc["timestamp"], "2026-03-03T03:00:31Z");
  EXPECT_EQ(alertEvents(), std::vector<std::string>{"run_late_alert_sent"});

  // The later run once it is late too, and never again for the first.
  clock_.Advance(11min);
  daemon_->watch.Tick(Context::Background());
  EXPECT_EQ(received(), (decltype(received()){{"run_late", due}, {"run_late", later}}));
}

TEST_F(WatchTest, AHungRunSendsOneRunOverrunAndNoneAfterARestart) {
  set(kAlertOverrunAfterSec, "600");
  std::string hung = queue(clock_.Now() - 1s, /*claim=*/true);
  clock_.Advance(599s);
  daemon_->watch.Tick(Context::Background());
  EXPECT_TRUE(hook_.Requests().empty());
  clock_.Advance(2s);
  daemon_->watch.Tick(Context::Background());
  ASSERT_EQ(received(), (decltype(received()){{"run_overrun", hung}}));
  auto doc = nlohmann::json::parse(hook_.Requests()[0].body);
  EXPECT_EQ(doc["run"]["status"], "running");

  // A new process over the same database: the run is still running there, and has had its
  // alert.
  daemon_.reset();
  daemon_ = std::make_unique<Daemon>(dir_.Join("lurvik.db"), clock_);
  clock_.Advance(1h);
  daemon_->watch.Tick(Context::Background());
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(alertEvents(), std::vector<std::string>{"run_overrun_alert_sent"});
}

TEST_F(WatchTest, TheLoopLooksByItselfAndStopsInOrder) {
  set(kAlertLateAfterSec, "1");
  std::string due = queue(clock_.Now() - 1h, /*claim=*/false);
  ASSERT_TRUE(daemon_->watch.Start(Context::Background()));
  EXPECT_TRUE(daemon_->watch.Running());
  auto until = std::chrono::steady_clock::now() + 30s;
  while (hook_.Requests().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  auto [ctx, cancel] = core::WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(daemon_->watch.Stop(ctx));
  EXPECT_TRUE(daemon_->watch.Stop(ctx));  // idempotent
  EXPECT_FALSE(daemon_->watch.Running());
  EXPECT_EQ(received(), (decltype(received()){{"run_late", due}}));
}

}  // namespace
}  // namespace lurvik::alerts
