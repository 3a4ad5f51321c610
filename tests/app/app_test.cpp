// The application's start and stop order as far as the catch-up, the heartbeat and the
// maintenance worker are concerned, on a real store, with the HTTP server on a free port.
#include "app/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "testutil/temp_dir.h"

namespace lurvik::app {
namespace {

using core::Context;

// Collects the process log and lets a test wait for one message.
class LogWatch {
 public:
  core::Logger Logger() {
    return core::Logger([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.push_back(core::Json::parse(line));
      cv_.notify_all();
    });
  }
  // The first line with that message; null when none came within 30 seconds.
  core::Json WaitFor(std::string_view msg) {
    std::unique_lock lk(mu_);
    core::Json found;
    cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_) {
        if (l.value("msg", "") == msg) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Json> lines_;
};

TEST(AppLifecycle, StartsTheWorkerAfterTheCatchupAndWritesAFinalHeartbeat) {
  testutil::TempDir dir;
  config::Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.DataDir = dir.path();
  cfg.DBPath = dir.Join("db/lurvik.db");
  cfg.UIDistDir = dir.Join("no-ui");
  LogWatch log;
  auto app = App::New(cfg, log.Logger());
  ASSERT_TRUE(app.has_value()) << app.error().Message();

  core::Status ran;
  std::thread runner([&] { ran = (*app)->Run(); });
  core::Json started = log.WaitFor("daemon started");
  ASSERT_FALSE(started.is_null());
  EXPECT_EQ(started["maintenance_running"], true);
  EXPECT_EQ(started["runner_running"], true);

  const core::Instant beforeStop = core::SystemClock().Now();
  EXPECT_TRUE((*app)->Shutdown(Context::Background()));
  runner.join();
  EXPECT_TRUE(ran.has_value()) << core::ErrorText(ran);

  auto store = db::Store::OpenAndMigrate(Context::Background(), cfg.DBPath);
  ASSERT_TRUE(store.has_value());
  settings::Repository settings(**store);
  auto heartbeat = settings.Get(Context::Background(), settings::kSchedulerHeartbeatAt);
  ASSERT_TRUE(heartbeat.has_value());
  auto at = core::ParseRowTime(*heartbeat);
  ASSERT_TRUE(at.has_value()) << *heartbeat;
  EXPECT_GE(*at, beforeStop);
  // The catch-up of this first start recorded its empty window.
  auto windowEnd = settings.Get(Context::Background(), settings::kCatchupWindowEndAt);
  EXPECT_TRUE(windowEnd.has_value());
}

}  // namespace
}  // namespace lurvik::app
