// A clock for tests that moves only when the test moves it. Safe to read from any thread while the
// test sets it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/clock.h"

namespace lurvik::testutil {

class FakeClock : public core::Clock {
 public:
  explicit FakeClock(core::Instant start) : ns_(start.time_since_epoch().count()) {}
  core::Instant Now() const override { return core::Instant{std::chrono::nanoseconds{ns_.load()}}; }
  void Set(core::Instant t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> ns_;
};

}  // namespace lurvik::testutil
