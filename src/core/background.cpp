#include "core/background.h"

namespace lurvik::core {

BackgroundTask::~BackgroundTask() {
  // No other call may run during destruction, so the members are read without the lock. The
  // cancel runs the context's callbacks on this thread; it is called outside any lock of ours.
  CancelFunc cancel = std::move(cancel_);
  cancel();
  // Waiting here is what keeps a loop from touching its owner after the owner is gone. A loop
  // that ignores its context would block this forever; the process never destroys a task whose
  // Stop ran out of time (it ends with _Exit instead), so that wait cannot happen in practice.
  if (thread_.joinable()) thread_.join();
}

bool BackgroundTask::Start(std::function<void(const Context& stopCtx)> loop) {
  std::lock_guard lk(mu_);
  if (running_) return false;
  if (thread_.joinable()) {
    std::lock_guard slk(shared_->mu);
    if (!shared_->finished) return false;  // a loop from a timed-out Stop is still winding down
  }
  if (thread_.joinable()) thread_.join();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = std::move(cancel);
  shared_ = std::make_shared<Shared>();
  thread_ = std::thread([loop = std::move(loop), ctx = ctx, shared = shared_] {
    loop(ctx);
    {
      std::lock_guard slk(shared->mu);
      shared->finished = true;
    }
    shared->cv.notify_all();
  });
  running_ = true;
  return true;
}

Status BackgroundTask::Stop(const Context& ctx) {
  std::shared_ptr<Shared> shared;
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return {};
    running_ = false;
    cancel = std::move(cancel_);
    shared = shared_;
  }
  // Ending the loop's context runs its callbacks on this thread; they may call back into the
  // task (Running, say), so the lock is not held.
  cancel();
  // The wake-up flag is set by the context's callback rather than read with ctx.Done() under the
  // lock, because ending a context runs its callbacks on the calling thread.
  bool ctxEnded = false;
  Subscription wake = ctx.OnDone([&] {
    std::lock_guard l(shared->mu);
    ctxEnded = true;
    shared->cv.notify_all();
  });
  {
    std::unique_lock slk(shared->mu);
    shared->cv.wait(slk, [&] { return shared->finished || ctxEnded; });
    if (!shared->finished) {
      slk.unlock();
      return Fail(ctx.Err().value_or(ErrCanceled()));
    }
  }
  std::lock_guard lk(mu_);
  if (thread_.joinable() && shared_ == shared) thread_.join();
  return {};
}

bool BackgroundTask::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace lurvik::core
