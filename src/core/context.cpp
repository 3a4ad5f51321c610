#include "core/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/awake_clock.h"

namespace lurvik::core {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

namespace internal {

struct ContextState {
  bool neverEnds = false;              // constant after construction (Background)
  std::optional<SteadyTime> deadline;  // constant after construction
  std::atomic<bool> done{false};       // fast path of Done(); set under mu

  std::mutex mu;
  std::condition_variable cv;                           // signalled when the context ends
  std::condition_variable firingDone;                   // signalled when a callback has run
  std::optional<Error> err;                             // guarded by mu
  uint64_t nextId = 1;                                  // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::map<uint64_t, std::thread::id> firing;           // guarded by mu
  Subscription parentSub;                               // guarded by mu
  uint64_t timerId = 0;                                 // guarded by mu

  bool Cancel(const Error& e);
};

namespace {

// One process-wide thread ends contexts whose deadline passes, so that waiters and OnDone
// callbacks (such as an SQLite interrupt or a process kill) see the deadline on time. It is
// created on first use and lives until the process ends.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives every context
    return *timer;
  }

  uint64_t Add(SteadyTime when, std::weak_ptr<ContextState> state) {
    std::lock_guard lk(mu_);
    uint64_t id = nextId_++;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), std::move(state));
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(SteadyTime when, uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase({when, id});
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin()->first.first;
      if (AwakeClock::now() < first) {
        cv_.wait_until(lk, first);
        continue;
      }
      auto state = entries_.begin()->second.lock();
      entries_.erase(entries_.begin());
      lk.unlock();
      if (state) state->Cancel(ErrDeadlineExceeded());
      state.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 1;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<ContextState>> entries_;
};

}  // namespace

bool ContextState::Cancel(const Error& e) {
  std::map<uint64_t, std::function<void()>> toRun;
  Subscription fromParent;
  uint64_t timer = 0;
  {
    std::lock_guard lk(mu);
    if (done.load(std::memory_order_relaxed)) return false;
    err = e;
    done.store(true, std::memory_order_release);
    toRun.swap(callbacks);
    for (auto& [id, fn] : toRun) firing.emplace(id, std::this_thread::get_id());
    fromParent = std::move(parentSub);
    timer = std::exchange(timerId, 0);
  }
  cv.notify_all();
  for (auto& [id, fn] : toRun) {
    fn();
    std::lock_guard lk(mu);
    firing.erase(id);
  }
  if (!toRun.empty()) firingDone.notify_all();
  fromParent.Reset();
  if (timer != 0) DeadlineTimer::Get().Remove(*deadline, timer);
  return true;
}

}  // namespace internal

using internal::ContextState;

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::Reset() {
  if (!state_) return;
  {
    std::unique_lock lk(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      auto it = state_->firing.find(id_);
      // A callback that drops its own subscription must not wait for itself.
      if (it != state_->firing.end() && it->second != std::this_thread::get_id()) {
        state_->firingDone.wait(lk, [&] { return !state_->firing.contains(id_); });
      }
    }
  }
  state_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> root = [] {
    auto s = std::make_shared<ContextState>();
    s->neverEnds = true;
    return s;
  }();
  return Context(root);
}

bool Context::Done() const {
  if (state_->done.load(std::memory_order_acquire)) return true;
  if (state_->deadline && AwakeClock::now() >= *state_->deadline) {
    state_->Cancel(ErrDeadlineExceeded());
    return true;
  }
  return false;
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  while (!WaitUntil(AwakeClock::now() + std::chrono::hours(24))) {
  }
}

bool Context::WaitUntil(SteadyTime until) const {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  while (!s.done.load(std::memory_order_relaxed)) {
    auto now = AwakeClock::now();
    if (s.deadline && now >= *s.deadline) {
      lk.unlock();
      s.Cancel(ErrDeadlineExceeded());
      return true;
    }
    if (now >= until) return false;
    s.cv.wait_until(lk, s.deadline ? std::min(until, *s.deadline) : until);
  }
  return true;
}

Subscription Context::OnDone(std::function<void()> fn) const {
  if (state_->neverEnds) return {};
  if (!Done()) {
    std::lock_guard lk(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return {};
}

void CancelFunc::operator()() {
  if (auto state = std::move(state_)) state->Cancel(ErrCanceled());
}

std::pair<Context, CancelFunc> NewChild(const Context& parent, std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<ContextState>();
  const auto& parentState = parent.state_;
  state->deadline = parentState->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;

  if (!parentState->neverEnds) {
    std::weak_ptr<ContextState> weak = state;
    ContextState* rawParent = parentState.get();  // alive while its callbacks run
    Subscription sub = parent.OnDone([weak, rawParent] {
      auto child = weak.lock();
      if (!child) return;
      std::optional<Error> why;
      {
        std::lock_guard lk(rawParent->mu);
        why = rawParent->err;
      }
      child->Cancel(why.value_or(ErrCanceled()));
    });
    std::lock_guard lk(state->mu);
    if (!state->done.load(std::memory_order_relaxed)) state->parentSub = std::move(sub);
  }
  if (state->deadline && !state->done.load()) {
    if (AwakeClock::now() >= *state->deadline) {
      state->Cancel(ErrDeadlineExceeded());
    } else {
      uint64_t id = internal::DeadlineTimer::Get().Add(*state->deadline, state);
      std::lock_guard lk(state->mu);
      if (state->done.load(std::memory_order_relaxed)) {
        internal::DeadlineTimer::Get().Remove(*state->deadline, id);
      } else {
        state->timerId = id;
      }
    }
  }
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return NewChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return NewChild(parent, AwakeClock::now() + d);
}

}  // namespace lurvik::core
