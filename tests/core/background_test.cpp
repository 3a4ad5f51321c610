#include "core/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace lurvik::core {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundTask, StopEndsLoopAndWaits) {
  BackgroundTask task;
  std::atomic<bool> returned{false};
  ASSERT_TRUE(task.Start([&](const Context& stop) {
    stop.Wait();
    returned = true;
  }));
  EXPECT_TRUE(task.Running());
  EXPECT_FALSE(task.Start([](const Context&) {}));  // already running
  ASSERT_TRUE(task.Stop(Context::Background()).has_value());
  EXPECT_TRUE(returned);
  EXPECT_FALSE(task.Running());
  // Stopping again, or stopping what never ran, succeeds at once.
  EXPECT_TRUE(task.Stop(Context::Background()).has_value());
  BackgroundTask idle;
  EXPECT_TRUE(idle.Stop(Context::Background()).has_value());
}

TEST(BackgroundTask, StopFailsWithCallersDeadlineWhenLoopIgnoresIt) {
  std::latch release(1);
  auto task = std::make_unique<BackgroundTask>();
  ASSERT_TRUE(task->Start([&](const Context&) { release.wait(); }));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto st = task->Stop(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded()));
  release.count_down();
  // A later Stop with time to spare collects the thread.
  EXPECT_TRUE(task->Stop(Context::Background()).has_value());
}

TEST(BackgroundTask, RestartAfterStop) {
  BackgroundTask task;
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(task.Start([&](const Context& stop) {
      ++runs;
      stop.Wait();
    }));
    ASSERT_TRUE(task.Stop(Context::Background()).has_value());
  }
  EXPECT_EQ(runs, 3);
}

TEST(BackgroundTask, StopCallbacksMayCallTheTask) {
  // The loop's context callbacks run on the stopping thread; they must not find the task locked.
  BackgroundTask task;
  std::atomic<int> seenRunning{-1};
  std::latch subscribed(1);
  ASSERT_TRUE(task.Start([&](const Context& stop) {
    Subscription sub = stop.OnDone([&] { seenRunning = task.Running() ? 1 : 0; });
    subscribed.count_down();
    stop.Wait();
  }));
  subscribed.wait();
  ASSERT_TRUE(task.Stop(Context::Background()).has_value());
  EXPECT_EQ(seenRunning, 0);
}

TEST(BackgroundTask, DestructorStopsAndWaitsForTheLoop) {
  std::atomic<bool> returned{false};
  {
    BackgroundTask task;
    ASSERT_TRUE(task.Start([&](const Context& stop) {
      stop.Wait();
      returned = true;
    }));
  }
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace lurvik::core
