// Watch: the loop that finds runs in trouble while they are still in trouble, which no run's own
// ending can tell: a run still queued "alert_late_after_sec" after its scheduled time (no worker
// free, the daemon was down) alerts "run_late", and a run still running "alert_overrun_after_sec"
// after its start alerts "run_overrun". Each run alerts at most once per kind, also across
// restarts: the alert is taken in the database before it is sent. Both rules default to 0 (off),
// and then a look reads two settings and nothing else.
//
// The App owns the loop, starts it after the runner and stops it before. One thread, started by
// Start and ended by Stop; Tick may also be called directly (tests). Thread-safe.
#pragma once

#include <chrono>

#include "alerts/service.h"
#include "alerts/state.h"
#include "core/background.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "jobs/repository.h"
#include "runs/repository.h"
#include "settings/repository.h"

namespace lurvik::alerts {

class Watch {
 public:
  static constexpr std::chrono::seconds kInterval{5};
  // Bound of one look's reads, and of each alert it sends beyond the service's own time-out.
  static constexpr std::chrono::seconds kLookBudget{30};

  // Everything given must outlive the loop.
  Watch(core::Logger logger, Service& alerts, State& state, settings::Repository& settings,
        jobs::JobRepository& jobs, runs::RunRepository& runs, const core::Clock& clock,
        std::chrono::nanoseconds interval = kInterval);
  ~Watch();

  // Starts the loop; its first look comes one interval later. Succeeds at once when it runs.
  core::Status Start(const core::Context& ctx);
  // Signals the loop and waits until it has ended (an alert being sent finishes first) or ctx
  // ends. Returns at once when it does not run; calling it again is harmless.
  core::Status Stop(const core::Context& ctx);
  bool Running() const { return task_.Running(); }

  // One look: sends every late and overrun alert that is due now. stop ends it between alerts.
  void Tick(const core::Context& stop);

 private:
  void look(const core::Context& stop, std::string_view kind, core::Instant before);

  // Constant after construction.
  const core::Logger logger_;
  Service& alerts_;
  State& state_;
  settings::Repository& settings_;
  jobs::JobRepository& jobs_;
  runs::RunRepository& runs_;
  const core::Clock& clock_;
  const std::chrono::nanoseconds interval_;

  // Owns the thread and its stop signal.
  core::BackgroundTask task_;
};

}  // namespace lurvik::alerts
