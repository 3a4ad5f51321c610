#include "scheduler/cron_engine.h"

#include <gtest/gtest.h>

#include <latch>

#include "scheduler/test_time.h"
#include "testutil/fake_clock.h"

namespace lurvik::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::Counter;
using testutil::FakeClock;

// An engine on a hand-moved clock, re-reading it every millisecond.
struct FakeEngine {
  explicit FakeEngine(std::string_view start) : clock(At(start)) {}
  FakeClock clock;
  CronEngine engine{CronEngine::Options{&clock, 1ms}};
};

std::string NextOf(const CronEngine& engine, EntryID id) {
  auto e = engine.Lookup(id);
  if (!e) return "missing";
  return e->next ? core::FormatRowTime(*e->next) : "unset";
}

TEST(CronEngine, FiresDueRegistrationsAndNotRemovedOnes) {
  FakeEngine f("2025-01-01T12:00:30Z");
  Counter kept, removed;
  EntryID keep = *f.engine.AddFunc("CRON_TZ=UTC * * * * *", [&] { kept.Add(); });
  EntryID drop = *f.engine.AddFunc("CRON_TZ=UTC * * * * *", [&] { removed.Add(); });
  EXPECT_EQ(NextOf(f.engine, keep), "2025-01-01T12:01:00Z");
  f.engine.Start();
  EXPECT_TRUE(f.engine.Running());
  // The generation moves with every change of the registrations and their next activations.
  const uint64_t started = f.engine.Generation();
  f.engine.Remove(drop + 100);
  EXPECT_EQ(f.engine.Generation(), started);
  f.engine.Remove(drop);
  EXPECT_FALSE(f.engine.Lookup(drop).has_value());
  const uint64_t removed1 = f.engine.Generation();
  EXPECT_GT(removed1, started);

  f.clock.Set(At("2025-01-01T12:01:00Z"));
  ASSERT_TRUE(kept.WaitFor(1));
  EXPECT_GT(f.engine.Generation(), removed1);
  f.clock.Set(At("2025-01-01T12:02:00.5Z"));
  ASSERT_TRUE(kept.WaitFor(2));
  ASSERT_TRUE(f.engine.Stop().Wait(core::Context::Background()));
  EXPECT_FALSE(f.engine.Running());
  EXPECT_EQ(kept.Get(), 2);
  EXPECT_EQ(removed.Get(), 0);
  auto entries = f.engine.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, keep);
  EXPECT_EQ(core::FormatRowTime(*entries[0].prev), "2025-01-01T12:02:00Z");
  EXPECT_EQ(core::FormatRowTime(*entries[0].next), "2025-01-01T12:03:00Z");
}

TEST(CronEngine, ActivationsMissedDuringAJumpFireOnceAndContinueFromTheWakeUp) {
  FakeEngine f("2025-01-01T12:00:30Z");
  Counter fired;
  EntryID id = *f.engine.AddFunc("CRON_TZ=UTC */5 * * * *", [&] { fired.Add(); });
  f.engine.Start();
  f.clock.Set(At("2025-01-01T15:00:30Z"));  // 36 activations passed
  ASSERT_TRUE(fired.WaitFor(1));
  ASSERT_TRUE(f.engine.Stop().Wait(core::Context::Background()));
  EXPECT_EQ(fired.Get(), 1);
  EXPECT_EQ(NextOf(f.engine, id), "2025-01-01T15:05:00Z");
  EXPECT_EQ(core::FormatRowTime(*f.engine.Lookup(id)->prev), "2025-01-01T12:05:00Z");
}

TEST(CronEngine, NextActivationsComeFromTheMomentOfAddingOrStarting) {
  FakeEngine f("2025-01-01T12:00:00Z");
  EntryID before = *f.engine.AddFunc("CRON_TZ=UTC @every 90s", [] {});
  EXPECT_EQ(NextOf(f.engine, before), "2025-01-01T12:01:30Z");
  f.clock.Set(At("2025-01-01T13:00:00Z"));
  f.engine.Start();
  EXPECT_EQ(NextOf(f.engine, before), "2025-01-01T13:01:30Z");
  f.clock.Set(At("2025-01-01T13:00:10Z"));
  EntryID during = *f.engine.AddFunc("CRON_TZ=UTC @every 90s", [] {});
  EXPECT_EQ(NextOf(f.engine, during), "2025-01-01T13:01:40Z");
  EntryID never = *f.engine.AddFunc("CRON_TZ=UTC 0 0 30 2 *", [] {});
  EXPECT_EQ(NextOf(f.engine, never), "unset");
  f.engine.Stop();
  EXPECT_EQ(f.engine.AddFunc("0 0 * * 7", [] {}).error().Message(),
            "end of range (7) above maximum (6): 7");
}

TEST(CronEngine, SlowCallbackBlocksNeitherDispatchNorOtherJobs) {
  FakeEngine f("2025-01-01T12:00:30Z");
  std::latch release(1);
  Counter slowStarted, fast;
  f.engine.AddFunc("CRON_TZ=UTC * * * * *", [&] {
    slowStarted.Add();
    release.wait();
  });
  f.engine.AddFunc("CRON_TZ=UTC * * * * *", [&] { fast.Add(); });
  f.engine.Start();
  f.clock.Set(At("2025-01-01T12:01:00Z"));
  ASSERT_TRUE(slowStarted.WaitFor(1));
  f.clock.Set(At("2025-01-01T12:02:00Z"));
  ASSERT_TRUE(fast.WaitFor(2));
  ASSERT_TRUE(slowStarted.WaitFor(2));  // its second activation started beside the first

  // Stop reports the blocked callbacks until they return.
  StopWaiter waiter = f.engine.Stop();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20ms);
  EXPECT_FALSE(waiter.Wait(ctx));
  release.count_down();
  EXPECT_TRUE(waiter.Wait(core::Context::Background()));
}

TEST(CronEngine, FiresOnTheRealClock) {
  CronEngine engine;
  Counter fired;
  engine.AddFunc("@every 1s", [&] { fired.Add(); });
  engine.Start();
  ASSERT_TRUE(fired.WaitFor(2));
  EXPECT_TRUE(engine.Stop().Wait(core::Context::Background()));
}

}  // namespace
}  // namespace lurvik::scheduler
