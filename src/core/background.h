// BackgroundTask owns one thread that runs a loop until told to stop. Start launches the loop with
// a context that ends when Stop is called; Stop signals that context, then waits until the loop
// has returned or the caller's context ends, whichever comes first. A task whose Stop timed out
// keeps its thread until a later Stop or the destructor collects it. The destructor stops the
// loop and waits for it, so a loop never outlives the task and what it captured. (A loop that
// ignores its context would block the destructor: the process ends with _Exit after a stop that
// ran out of time, so such a task is never destroyed.) All operations except the destructor are
// thread-safe; the loop's context callbacks run without the task's lock held.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace lurvik::core {

class BackgroundTask {
 public:
  BackgroundTask() = default;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask();

  // Runs loop(stopCtx) on a new thread. Returns false, and starts nothing, when a loop started
  // earlier has not been stopped yet.
  bool Start(std::function<void(const Context& stopCtx)> loop);

  // Ends the loop's context and waits for the loop to return. Fails with ctx's error when ctx ends
  // first. Succeeds at once when nothing runs.
  Status Stop(const Context& ctx);

  // True from a successful Start until Stop is called.
  bool Running() const;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;  // guarded by mu
  };

  mutable std::mutex mu_;
  bool running_ = false;            // guarded by mu_
  CancelFunc cancel_;               // guarded by mu_
  std::shared_ptr<Shared> shared_;  // guarded by mu_
  std::thread thread_;              // guarded by mu_
};

}  // namespace lurvik::core
