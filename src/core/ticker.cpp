#include "core/ticker.h"

#include "core/awake_clock.h"

namespace lurvik::core {

void RunTicker(const Context& stop, std::chrono::nanoseconds interval,
               const std::function<void()>& tick) {
  using Clock = AwakeClock;
  Clock::time_point next = Clock::now() + interval;
  for (;;) {
    if (stop.WaitUntil(next)) return;
    tick();
    // The next tick on the grid that is still ahead; when the step overran one or more ticks,
    // the latest of them is the one pending, so the loop runs again at once.
    const Clock::time_point now = Clock::now();
    next += interval;
    if (next <= now) {
      auto behind = (now - next) / interval;
      next += behind * interval;
    }
  }
}

}  // namespace lurvik::core
