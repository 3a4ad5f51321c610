// The maintenance worker: a background task that applies the maintenance service on its own. Every
// cycle holds the output files under the byte cap; the first cycle of each local calendar day
// purges run history older than the retention setting; and the database is compacted with VACUUM
// after a mass deletion or when the last compaction is a week old. Its bookkeeping lives in the
// settings "maintenance_last_run_at" and "maintenance_last_vacuum_at"; it reports through log
// lines on its logger and events of category "maintenance".
//
// The application creates it, starts it after the runner and stops it before the runner and the
// scheduler. Start, Stop and Running are thread-safe; cycles run on the worker's one thread and
// never overlap. The service, the settings repository and the event logger must outlive it.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <cstdint>

#include "core/background.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/rowtime.h"
#include "events/repository.h"
#include "maintenance/service.h"
#include "settings/repository.h"

namespace lurvik::maintenance {

class Worker {
 public:
  struct Options {
    // Time between cycles.
    std::chrono::nanoseconds interval = std::chrono::minutes(10);
    // Least time between two vacuums without a mass deletion.
    std::chrono::nanoseconds vacuumEvery = std::chrono::hours(168);
    // Runs deleted by one cycle's purge that make a vacuum due at once.
    int64_t vacuumDeleted = 10000;
    // The zone whose calendar days decide the nightly purge; nullptr: the machine's zone.
    const date::time_zone* zone = nullptr;
  };

  // logger is the "maintenance" component logger; events may be null (then no event is written).
  // clock gives each cycle's now; it must outlive the worker.
  Worker(core::Logger logger, Service& service, settings::Repository& settings,
         events::EventLogger* events, const core::Clock& clock, Options options);
  Worker(core::Logger logger, Service& service, settings::Repository& settings,
         events::EventLogger* events, const core::Clock& clock)
      : Worker(std::move(logger), service, settings, events, clock, Options()) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the loop, which runs one cycle at once and then one every interval. ctx is not used:
  // the loop lives until Stop. Starting a running worker does nothing. Never fails.
  core::Status Start(const core::Context& ctx);
  // Ends the loop (a cycle in progress fails through its error path) and waits until it has
  // returned or ctx ends, whichever comes first. Returns at once when not running.
  void Stop(const core::Context& ctx);
  bool Running() const;

  // One cycle, as the loop runs it, under ctx. Every failure is logged (and written as an event
  // where one is defined) and ends the cycle; nothing is returned.
  void RunCycle(const core::Context& ctx);

 private:
  void event(const core::Context& ctx, std::string_view level, std::string_view message,
             const events::Details& details);
  // Logs an ERROR line with "error" and writes the matching error event.
  void fail(const core::Context& ctx, std::string_view logMessage, std::string_view eventMessage,
            const core::Error& error);
  core::Result<bool> shouldRunNightly(const core::Context& ctx, core::Instant now);
  core::Result<bool> shouldVacuum(const core::Context& ctx, core::Instant now, int64_t deletedRuns);

  // Constant after construction.
  const core::Logger logger_;
  Service& service_;
  settings::Repository& settings_;
  events::EventLogger* const events_;
  const core::Clock& clock_;
  const Options options_;
  const date::time_zone* const zone_;

  core::BackgroundTask task_;
};

}  // namespace lurvik::maintenance
