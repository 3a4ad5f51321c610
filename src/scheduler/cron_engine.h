// The cron engine: a set of registrations (a schedule and a callback each) and one dispatch
// thread that sleeps until the earliest next activation and then starts the due callbacks, each
// on a thread of its own, without waiting for them.
//
// Activations are wall-clock instants. The dispatch thread never waits longer than
// Options::maxWait without reading the clock again, so a clock change or a sleep of the machine
// delays an activation by at most that much. A registration whose activations passed while the
// thread could not run (or the clock jumped) fires once and continues from the time it woke up;
// missed activations are not replayed one by one.
//
// All operations are thread-safe. Callbacks run without any engine lock held and may call the
// engine; a callback still running when the engine is destroyed finishes on its own thread, so
// it must own (capture by value) whatever it uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/background.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/rowtime.h"
#include "scheduler/schedule.h"

namespace lurvik::scheduler {

using EntryID = int64_t;

// One registration as seen from outside.
struct Entry {
  EntryID id = 0;
  // The next activation; unset when the schedule has none.
  std::optional<core::Instant> next;
  // The activation that fired last; unset before the first.
  std::optional<core::Instant> prev;
};

namespace internal {
struct CallbackTracker;
}

// Reports when the callbacks that were running at a Stop have all returned.
class StopWaiter {
 public:
  explicit StopWaiter(std::shared_ptr<internal::CallbackTracker> tracker)
      : tracker_(std::move(tracker)) {}
  // Blocks until no callback is running (true) or ctx ends first (false).
  bool Wait(const core::Context& ctx) const;

 private:
  std::shared_ptr<internal::CallbackTracker> tracker_;
};

class CronEngine {
 public:
  struct Options {
    // nullptr: core::SystemClock(). Must outlive the engine and its callbacks' dispatch.
    const core::Clock* clock = nullptr;
    // Longest wait of the dispatch thread between two readings of the clock.
    std::chrono::nanoseconds maxWait = std::chrono::seconds{1};
  };

  CronEngine();
  explicit CronEngine(Options options);
  CronEngine(const CronEngine&) = delete;
  CronEngine& operator=(const CronEngine&) = delete;
  // Stops dispatching. Callbacks still running are left to finish on their own threads.
  ~CronEngine();

  // Parses expr (see ParseSchedule) and registers fn under a fresh id; the parser's error
  // otherwise. The first activation is computed from the moment of adding.
  core::Result<EntryID> AddFunc(std::string_view expr, std::function<void()> fn);
  EntryID Add(Schedule schedule, std::function<void()> fn);

  // The registration never fires again (a callback already started keeps running). Unknown ids
  // are ignored.
  void Remove(EntryID id);
  // Every registration is removed, as Remove would one by one.
  void RemoveAll();

  // A copy of every registration, in the order added.
  std::vector<Entry> Entries() const;
  // A count that moves whenever a registration is added or removed or its next activation
  // changes: equal readings mean that Entries gave the same activations in between.
  uint64_t Generation() const;
  // A copy of one registration, or nullopt when there is no such id.
  std::optional<Entry> Lookup(EntryID id) const;

  // Starts the dispatch thread; every registration's next activation is computed afresh from
  // now. Does nothing when already running.
  void Start();
  bool Running() const;

  // Stops the dispatch thread: no activation starts after Stop returns. The result reports when
  // the callbacks still running have returned. Harmless when not running.
  StopWaiter Stop();

 private:
  struct Registration {
    EntryID id;
    Schedule schedule;
    std::function<void()> fn;
    std::optional<core::Instant> next;
    std::optional<core::Instant> prev;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void dispatch(const core::Context& stop);
  void launchLocked(const std::function<void()>& fn);
  void reapLocked();

  // Constant after construction.
  const core::Clock* clock_;
  const std::chrono::nanoseconds maxWait_;
  const std::shared_ptr<internal::CallbackTracker> tracker_;

  core::BackgroundTask task_;
  std::mutex startStopMu_;  // serialises Start and Stop

  mutable std::mutex mu_;
  std::condition_variable wake_;             // registrations changed or stop requested
  std::vector<Registration> registrations_;  // guarded by mu_
  std::list<Worker> workers_;                // guarded by mu_
  EntryID lastID_ = 0;                       // guarded by mu_
  uint64_t generation_ = 0;                  // guarded by mu_
};

}  // namespace lurvik::scheduler
