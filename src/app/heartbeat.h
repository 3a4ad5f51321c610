// The scheduler heartbeat: a settings key saying up to when the scheduler is known to have been
// alive, so that the next start knows from when to replay missed activations. It is written every
// 30 seconds while the daemon runs (HeartbeatLoop), at the end of every completed start-up
// catch-up, and once more at the end of a clean stop that followed one. The functions are
// stateless apart from the store they are given; HeartbeatLoop is thread-safe.
#pragma once

#include <chrono>
#include <optional>

#include "core/background.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/rowtime.h"
#include "settings/repository.h"

namespace lurvik::app {

inline constexpr std::chrono::seconds kSchedulerHeartbeatInterval{30};
inline constexpr std::chrono::seconds kHeartbeatWriteBudget{3};

// The stored heartbeat in UTC, or nullopt when there is none or it does not parse (the latter is
// logged to logger as a warning). Only a failed read is an error.
core::Result<std::optional<core::Instant>> loadSchedulerHeartbeat(const core::Context& ctx,
                                                                  settings::Repository& settings,
                                                                  const core::Logger& logger);

// Writes "scheduler_heartbeat_at" as a row time.
core::Status persistSchedulerHeartbeat(const core::Context& ctx, settings::Repository& settings,
                                       core::Instant at);

// The periodic heartbeat writer: once started, writes the heartbeat with the clock's instant every
// kSchedulerHeartbeatInterval at a fixed rate (the first write one interval after the start),
// each under its own kHeartbeatWriteBudget; a failed write is logged as a warning and the next
// tick tries again.
class HeartbeatLoop {
 public:
  // settings and clock must outlive the loop.
  HeartbeatLoop(core::Logger logger, settings::Repository& settings, const core::Clock& clock,
                std::chrono::nanoseconds interval = kSchedulerHeartbeatInterval);

  // Starts the task; does nothing when it already runs.
  void Start();
  // Ends the task and waits until it has returned (a write in progress finishes first) or ctx
  // ends. Returns at once when it does not run.
  void Stop(const core::Context& ctx);
  bool Running() const { return task_.Running(); }

 private:
  const core::Logger logger_;
  settings::Repository& settings_;
  const core::Clock& clock_;
  const std::chrono::nanoseconds interval_;
  core::BackgroundTask task_;
};

}  // namespace lurvik::app
