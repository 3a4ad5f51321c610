#include "runs/due_signal.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/awake_clock.h"
#include "core/rowtime.h"
#include "testutil/fake_clock.h"

namespace lurvik::runs {
namespace {

using namespace std::chrono_literals;
using core::Context;

core::Instant At(std::string_view text) { return core::ParseRowTime(text).value(); }

TEST(DueSignal, ClaimableOnceTheClockTextSortsAfterTheStoredOne) {
  struct Case {
    std::string_view scheduled, claimable;
  } cases[] = {
      {"2026-03-03T18:00:00Z", "2026-03-03T18:00:01Z"},  // a whole second: the next one
      {"2026-03-03T18:00:00.5Z", "2026-03-03T18:00:00.6Z"},
      {"2026-03-03T18:00:00.25Z", "2026-03-03T18:00:00.26Z"},
      {"2026-03-03T18:00:00.99Z", "2026-03-03T18:00:01Z"},
      {"2026-03-03T18:00:00.123456789Z", "2026-03-03T18:00:00.12345679Z"},
  };
  for (const auto& c : cases) {
    core::Instant at = ClaimableAt(At(c.scheduled));
    EXPECT_EQ(core::FormatRowTime(at), c.claimable) << c.scheduled;
    // The claim's own rule: the stored text is due at that instant, and not between the
    // scheduled instant itself and that one.
    EXPECT_LE(std::string(c.scheduled), core::FormatRowTime(at)) << c.scheduled;
    if (at - 1ns > At(c.scheduled)) {
      EXPECT_GT(std::string(c.scheduled), core::FormatRowTime(at - 1ns)) << c.scheduled;
    }
  }
}

TEST(DueSignal, ClaimableAtSaturatesAtTheEndOfTime) {
  EXPECT_EQ(ClaimableAt(core::Instant::max()), core::Instant::max());
}

class DueSignalTest : public ::testing::Test {
 protected:
  testutil::FakeClock now_{At("2026-03-03T18:00:00Z")};
  DueSignal signal_{now_};
  static core::SteadyTime In(std::chrono::nanoseconds d) {
    return lurvik::core::AwakeClock::now() + d;
  }
};

TEST_F(DueSignalTest, ANotifiedRunWakesOneWaiterOnce) {
  // A waiter that nobody notifies returns at its own limit.
  EXPECT_FALSE(signal_.Wait(Context::Background(), In(10ms)));

  // Notified from another thread while waiting with a long limit: woken at once.
  std::thread notifier([&] {
    std::this_thread::sleep_for(10ms);
    signal_.Notify(now_.Now());
  });
  EXPECT_TRUE(signal_.Wait(Context::Background(), In(60s)));
  notifier.join();
  // The notification is used up.
  EXPECT_FALSE(signal_.Wait(Context::Background(), In(10ms)));

  // One that is not claimable yet waits for its time, not for the waiter's limit.
  signal_.Notify(now_.Now() + 1h);
  EXPECT_FALSE(signal_.Wait(Context::Background(), In(10ms)));
  now_.Advance(1h);
  EXPECT_TRUE(signal_.Wait(Context::Background(), In(60s)));
}

TEST_F(DueSignalTest, EndedContextEndsTheWait) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(signal_.Wait(ctx, In(60s)));
  canceller.join();
  EXPECT_TRUE(ctx.Done());
}

TEST_F(DueSignalTest, AnEmptyClaimDropsWhatItHadSeen) {
  signal_.Notify(now_.Now());  // taken by a busy worker's claim meanwhile
  uint64_t mark = signal_.Mark();
  signal_.Notify(now_.Now());  // queued after the claim began: still to be claimed
  signal_.Notify(now_.Now() + 1h);
  signal_.Drained(mark);
  EXPECT_TRUE(signal_.Wait(Context::Background(), In(10ms)));
  EXPECT_FALSE(signal_.Wait(Context::Background(), In(10ms)));
  now_.Advance(1h);
  EXPECT_TRUE(signal_.Wait(Context::Background(), In(10ms)));
}

}  // namespace
}  // namespace lurvik::runs
