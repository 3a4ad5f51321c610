#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/awake_clock.h"

namespace lurvik::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsContextAndChildrenWithCanceled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, childCancel] = WithCancel(parent);
  auto [grandchild, gcCancel] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  cancel();
  for (const Context* c : {&parent, &child, &grandchild}) {
    ASSERT_TRUE(c->Done());
    EXPECT_TRUE(c->Err()->Is(ErrCanceled()));
    EXPECT_EQ(c->Err()->Message(), "context canceled");
  }
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  {
    auto [child, childCancel] = WithCancel(parent);
    childCancel();
    EXPECT_TRUE(child.Done());
  }
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DestroyingCancelFuncCancels) {
  Context kept = Context::Background();
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    kept = ctx;
  }
  EXPECT_TRUE(kept.Done());
}

TEST(Context, DeadlineWakesWaiterWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ctx.Wait();
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
}

TEST(Context, DeadlineFiresCallbackWithoutAnyWaiter) {
  std::atomic<bool> fired{false};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto sub = ctx.OnDone([&] { fired = true; });
  // Nobody calls Done() or waits on ctx itself: the deadline alone must run the callback.
  auto [probe, probeCancel] = WithTimeout(Context::Background(), 10s);
  while (!fired && !probe.Done()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildTakesEarlierDeadlineOfParent) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, childCancel] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.Wait();
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), lurvik::core::AwakeClock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnsubscribe) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int a = 0, b = 0;
  auto subA = ctx.OnDone([&] { ++a; });
  {
    auto subB = ctx.OnDone([&] { ++b; });
  }
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  // Registering on an ended context runs the callback at once.
  int c = 0;
  auto subC = ctx.OnDone([&] { ++c; });
  EXPECT_EQ(c, 1);
}

TEST(Context, ManyChildrenOfLongLivedParentDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [child, childCancel] = WithTimeout(parent, 1h);
  }
  // Each child unregistered itself from the parent when it was cancelled; cancelling the parent
  // now has nothing left to walk.
  cancel();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ConcurrentCancelAndWait) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([c = ctx] { c.Wait(); });
    std::thread canceller([&] { cancel(); });
    canceller.join();
    for (auto& t : waiters) t.join();
    EXPECT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace lurvik::core
