#include "scheduler/cron_engine.h"

#include <algorithm>
#include <system_error>

namespace lurvik::scheduler {

namespace internal {
// Counts the callbacks that are running. Shared with the callback threads, which may outlive
// the engine.
struct CallbackTracker {
  std::mutex mu;
  std::condition_variable idle;
  int64_t running = 0;  // guarded by mu

  void Add() {
    std::lock_guard lk(mu);
    ++running;
  }
  void Done() {
    std::lock_guard lk(mu);
    if (--running == 0) idle.notify_all();
  }
};
}  // namespace internal

bool StopWaiter::Wait(const core::Context& ctx) const {
  internal::CallbackTracker& t = *tracker_;
  // The context's end is noted by its callback rather than read under our lock: ending a context
  // runs its callbacks on the ending thread, which may be this one.
  bool ended = false;
  core::Subscription sub = ctx.OnDone([&] {
    std::lock_guard lk(t.mu);
    ended = true;
    t.idle.notify_all();
  });
  std::unique_lock lk(t.mu);
  t.idle.wait(lk, [&] { return t.running == 0 || ended; });
  return t.running == 0;
}

CronEngine::CronEngine() : CronEngine(Options{}) {}

CronEngine::CronEngine(Options options)
    : clock_(options.clock ? options.clock : &core::SystemClock()),
      maxWait_(options.maxWait),
      tracker_(std::make_shared<internal::CallbackTracker>()) {}

CronEngine::~CronEngine() {
  Stop();
  std::lock_guard lk(mu_);
  for (Worker& w : workers_) {
    // A callback that has not returned keeps its thread; it owns everything it touches.
    if (w.finished->load()) {
      w.thread.join();
    } else {
      w.thread.detach();
    }
  }
}

core::Result<EntryID> CronEngine::AddFunc(std::string_view expr, std::function<void()> fn) {
  core::Result<Schedule> schedule = ParseSchedule(expr);
  if (!schedule) return core::Fail(schedule.error());
  return Add(std::move(*schedule), std::move(fn));
}

EntryID CronEngine::Add(Schedule schedule, std::function<void()> fn) {
  core::Instant now = clock_->Now();
  std::lock_guard lk(mu_);
  Registration r{++lastID_, std::move(schedule), std::move(fn), std::nullopt, std::nullopt};
  r.next = r.schedule.Next(now);
  registrations_.push_back(std::move(r));
  ++generation_;
  wake_.notify_all();
  return lastID_;
}

void CronEngine::Remove(EntryID id) {
  std::lock_guard lk(mu_);
  if (std::erase_if(registrations_, [id](const Registration& r) { return r.id == id; }) > 0) {
    ++generation_;
  }
  wake_.notify_all();
}

void CronEngine::RemoveAll() {
  std::lock_guard lk(mu_);
  registrations_.clear();
  ++generation_;
  wake_.notify_all();
}

uint64_t CronEngine::Generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

std::vector<Entry> CronEngine::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  out.reserve(registrations_.size());
  for (const Registration& r : registrations_) out.push_back(Entry{r.id, r.next, r.prev});
  return out;
}

std::optional<Entry> CronEngine::Lookup(EntryID id) const {
  std::lock_guard lk(mu_);
  for (const Registration& r : registrations_) {
    if (r.id == id) return Entry{r.id, r.next, r.prev};
  }
  return std::nullopt;
}

void CronEngine::Start() {
  std::lock_guard ss(startStopMu_);
  if (task_.Running()) return;
  {
    core::Instant now = clock_->Now();
    std::lock_guard lk(mu_);
    for (Registration& r : registrations_) r.next = r.schedule.Next(now);
    ++generation_;
  }
  task_.Start([this](const core::Context& stop) { dispatch(stop); });
}

bool CronEngine::Running() const { return task_.Running(); }

StopWaiter CronEngine::Stop() {
  std::lock_guard ss(startStopMu_);
  // The dispatch loop never blocks for long, so waiting for it without a deadline is bounded.
  (void)task_.Stop(core::Context::Background());
  return StopWaiter(tracker_);
}

void CronEngine::dispatch(const core::Context& stop) {
  core::Subscription wakeOnStop = stop.OnDone([this] {
    std::lock_guard lk(mu_);
    wake_.notify_all();
  });
  std::unique_lock lk(mu_);
  while (!stop.Done()) {
    reapLocked();
    const core::Instant now = clock_->Now();
    std::optional<core::Instant> earliest;
    for (Registration& r : registrations_) {
      if (r.next && *r.next <= now) {
        launchLocked(r.fn);
        r.prev = r.next;
        // From now, not from the activation: after a long pause this skips what was missed.
        r.next = r.schedule.Next(now);
        ++generation_;
      }
      if (r.next && (!earliest || *r.next < *earliest)) earliest = r.next;
    }
    std::chrono::nanoseconds wait = maxWait_;
    if (earliest) wait = std::min(wait, *earliest - now);
    // Waits on the steady clock, in slices short enough that a change of the wall clock (or a
    // suspended machine, during which the steady clock may stand still) is noticed soon.
    wake_.wait_for(lk, wait);
  }
}

void CronEngine::launchLocked(const std::function<void()>& fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tracker_->Add();
  try {
    std::thread t([fn, finished, tracker = tracker_] {
      try {
        fn();
      } catch (...) {
        // A throwing callback must not take the process down; the activation is simply over.
      }
      finished->store(true);
      tracker->Done();
    });
    workers_.push_back(Worker{std::move(t), std::move(finished)});
  } catch (const std::system_error&) {
    // No thread could be made: this activation is lost, the registration keeps its schedule.
    tracker_->Done();
  }
}

void CronEngine::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace lurvik::scheduler
