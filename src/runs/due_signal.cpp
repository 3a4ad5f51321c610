#include "runs/due_signal.h"

#include <algorithm>
#include <chrono>

#include "core/awake_clock.h"

namespace lurvik::runs {

core::Instant ClaimableAt(core::Instant scheduledAt) {
  using std::chrono::nanoseconds;
  auto secs = std::chrono::floor<std::chrono::seconds>(scheduledAt);
  int64_t nanos = std::chrono::duration_cast<nanoseconds>(scheduledAt - secs).count();
  // The unit of the last stored fraction digit.
  int64_t step = 1'000'000'000;
  if (nanos != 0) {
    step = 1;
    while (nanos % (step * 10) == 0) step *= 10;
  }
  // A retry pushed to the end of time stays there.
  if (scheduledAt > core::Instant::max() - nanoseconds(step)) return core::Instant::max();
  return scheduledAt + nanoseconds(step);
}

void DueSignal::Notify(core::Instant dueAt) {
  {
    std::lock_guard lk(mu_);
    pending_.push_back(Pending{dueAt, seq_++});
  }
  // Every idle worker looks again: one takes the notification, the others keep the earliest
  // remaining one as their deadline.
  changed_.notify_all();
}

uint64_t DueSignal::Mark() const {
  std::lock_guard lk(mu_);
  return seq_;
}

void DueSignal::Drained(uint64_t mark) {
  const core::Instant now = clock_.Now();
  std::lock_guard lk(mu_);
  std::erase_if(pending_, [&](const Pending& p) { return p.seq < mark && p.dueAt <= now; });
}

bool DueSignal::Wait(const core::Context& ctx, core::SteadyTime until) {
  // Registered outside the lock: it runs at once when ctx has already ended.
  core::Subscription ended = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    changed_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (ctx.Done()) return false;
    const core::SteadyTime steadyNow = core::AwakeClock::now();
    if (steadyNow >= until) return false;
    auto earliest =
        std::min_element(pending_.begin(), pending_.end(),
                         [](const Pending& a, const Pending& b) { return a.dueAt < b.dueAt; });
    core::SteadyTime deadline = until;
    if (earliest != pending_.end()) {
      auto wait = earliest->dueAt - clock_.Now();
      if (wait <= wait.zero()) {
        pending_.erase(earliest);
        return true;
      }
      if (wait < until - steadyNow) deadline = steadyNow + wait;
    }
    changed_.wait_until(lk, deadline);
  }
}

}  // namespace lurvik::runs
