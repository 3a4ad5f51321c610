// Helpers for the scheduler's tests: instants from text and a counter one can wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "core/rowtime.h"

namespace lurvik::scheduler::testing {

// The instant of an RFC 3339 text; a text that does not parse fails the test.
inline core::Instant At(std::string_view text) {
  auto t = core::ParseRowTime(text);
  if (!t) ADD_FAILURE() << t.error().Message();
  return t.value_or(core::Instant{});
}

// Counts events; Wait blocks until the count reaches n. The 30-second bound only keeps a broken
// build from hanging: no correct run comes near it.
class Counter {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++count_;
    cv_.notify_all();
  }
  int Get() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  bool WaitFor(int n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds{30}, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace lurvik::scheduler::testing
