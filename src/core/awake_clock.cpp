#include "core/awake_clock.h"

#include <time.h>

namespace lurvik::core {

namespace {

// The standard library's steady clock is not the same clock everywhere: on Linux it stops during
// suspend (CLOCK_MONOTONIC), on macOS it does not (libc++ reads CLOCK_MONOTONIC_RAW there). The
// clock is therefore chosen here, by name, on each system.
#if defined(__APPLE__)
constexpr clockid_t kAwakeClockID = CLOCK_UPTIME_RAW;
#else
constexpr clockid_t kAwakeClockID = CLOCK_MONOTONIC;
#endif

}  // namespace

AwakeClock::time_point AwakeClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(kAwakeClockID, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace lurvik::core
