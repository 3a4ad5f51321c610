// AwakeClock: the monotonic clock that every deadline, time-out and wait in the daemon is measured
// on. It advances only while the machine is awake, on every system: a laptop's sleep is not time
// in which a command could have worked, so a run that was executing when the lid closed keeps the
// rest of its time-out after the wake instead of being killed as timed out at once. A daemon that
// merely could not run (stopped with SIGSTOP, starved on a busy machine) still counts the time.
// Thread-safe; a std::chrono clock, so waits on it go through the standard library.
#pragma once

#include <chrono>
#include <cstdint>

namespace lurvik::core {

struct AwakeClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<AwakeClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace lurvik::core
