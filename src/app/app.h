// App: the one place where the daemon's components are created, wired together, started and
// stopped. New builds everything in a fixed order and starts nothing; Run starts the services and
// then serves HTTP until the server is shut down; Shutdown stops everything in the reverse order
// under the caller's budget. Run and Shutdown may run at the same time on different threads (a
// stop that arrives during start-up): Shutdown cuts the start step in progress short, waits for
// it to end, and no start step begins after that, so no service starts after its stop. An App
// holds its database's instance lock from New to its destruction.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "alerts/service.h"
#include "alerts/state.h"
#include "alerts/watch.h"
#include "api/adapters.h"
#include "app/catchup.h"
#include "app/heartbeat.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/rowtime.h"
#include "db/instance_lock.h"
#include "db/store.h"
#include "events/repository.h"
#include "http/server.h"
#include "jobs/repository.h"
#include "maintenance/service.h"
#include "maintenance/worker.h"
#include "runner/service.h"
#include "runs/repository.h"
#include "scheduler/service.h"
#include "settings/repository.h"

namespace lurvik::app {

class App {
 public:
  static core::Result<std::unique_ptr<App>> New(const config::Config& cfg,
                                                const core::Logger& logger);
  ~App();

  // Starts the services, logs "daemon started" and serves HTTP. Blocks until the server is shut
  // down (success) or fails to listen (the error).
  core::Status Run();
  // Stops the services, shuts the HTTP server down gracefully and closes the database, all under
  // ctx. Fails with ctx's error when requests are still in progress at its end, or when a start
  // step of Run has not ended by then.
  core::Status Shutdown(const core::Context& ctx);

 private:
  App(const config::Config& cfg, const core::Logger& logger);

  // What the start-up catch-up and the heartbeat work with.
  CatchupDeps catchupDeps();
  // Runs one step of start-up unless a stop has begun; then it fails with errStopping() and runs
  // nothing.
  core::Status startStep(const std::function<core::Status()>& step);
  // Marks the App stopping, ends the start-up budget and waits until no start step runs, or
  // fails with ctx's error.
  core::Status endStartup(const core::Context& ctx);

  const config::Config cfg_;
  const core::Logger logger_;
  // What every component reads the time from.
  const core::Clock& clock_;
  core::Instant startedAt_;
  std::string resolvedUIDistDir_;
  std::unique_ptr<db::InstanceLock> instanceLock_;
  std::unique_ptr<db::Store> db_;
  std::unique_ptr<jobs::Repository> jobRepo_;
  std::unique_ptr<runs::Repository> runRepo_;
  std::unique_ptr<settings::Repository> settingsRepo_;
  std::unique_ptr<events::Repository> eventsRepo_;
  std::unique_ptr<maintenance::Service> maintenance_;
  std::unique_ptr<alerts::State> alertState_;
  std::unique_ptr<alerts::Service> alerts_;
  // Looks for late and hung runs between the runner's start and its stop.
  std::unique_ptr<alerts::Watch> alertWatch_;
  std::unique_ptr<runner::NotifierAdapter<alerts::Service>> notifier_;
  std::unique_ptr<scheduler::Service> scheduler_;
  std::unique_ptr<runner::Service> runner_;
  std::unique_ptr<maintenance::Worker> maintenanceWorker_;
  // Writes the scheduler heartbeat every 30 seconds between Run and Shutdown.
  std::unique_ptr<HeartbeatLoop> heartbeat_;
  // The services as the API sees them.
  std::unique_ptr<api::SchedulerAdapter<scheduler::Service>> schedulerView_;
  std::unique_ptr<api::RunnerAdapter<runner::Service>> runnerView_;
  std::unique_ptr<api::MaintenanceAdapter<maintenance::Worker>> maintenanceView_;
  std::unique_ptr<http::Server> server_;

  // Ends with the first Shutdown; start-up work runs under a budget derived from it.
  core::Context stopCtx_ = core::Context::Background();
  core::CancelFunc stopCancel_;
  std::mutex lifecycleMu_;
  std::condition_variable stepEnded_;
  bool stopping_ = false;     // guarded by lifecycleMu_
  bool stepRunning_ = false;  // guarded by lifecycleMu_
  // This process's catch-up completed, so the stored heartbeat may move past the window it
  // replayed. Guarded by lifecycleMu_.
  bool caughtUp_ = false;
};

}  // namespace lurvik::app
