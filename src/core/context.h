// Context: a cancellation signal with an optional deadline, passed first to every storage, network
// and process call. A Context is a cheap handle to shared state; copies see the same signal. A
// context made from a parent ends when the parent ends, when its own CancelFunc is called or
// destroyed, or when its deadline passes, whichever comes first; Err() then tells which
// (ErrCanceled or ErrDeadlineExceeded, compared by identity). All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/awake_clock.h"
#include "core/error.h"

namespace lurvik::core {

using SteadyTime = AwakeClock::time_point;

// "context canceled": the context was cancelled by its owner or its parent.
const Error& ErrCanceled();
// "context deadline exceeded": the deadline of the context (or of a parent) passed.
const Error& ErrDeadlineExceeded();

namespace internal {
struct ContextState;
}
class Context;
class CancelFunc;
std::pair<Context, CancelFunc> NewChild(const Context& parent, std::optional<SteadyTime> deadline);

// Keeps a callback registered with Context::OnDone. Destroying it (or calling Reset) unregisters
// the callback; once that returns, the callback is neither running nor going to run, unless the
// callback itself is what destroys its subscription.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<internal::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never ends, has no deadline.
  static Context Background();

  // True once the context has ended. Never blocks.
  bool Done() const;
  // Why the context ended, or nullopt while it has not.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Block until the context ends.
  void Wait() const;
  // Block until the context ends or the time passes; true when the context has ended.
  bool WaitUntil(SteadyTime until) const;
  bool WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(AwakeClock::now() + d); }

  // Runs fn once when the context ends: on the ending thread, or at once on this thread when the
  // context has already ended. fn must not block for long.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> NewChild(const Context&, std::optional<SteadyTime>);
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// Ends its context with ErrCanceled when called or destroyed; calling it again does nothing.
// Move-only, like the scope it usually guards.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept {
    if (this != &other) {
      (*this)();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc() { (*this)(); }
  void operator()();

 private:
  std::shared_ptr<internal::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace lurvik::core
