#include "app/app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "api/local_guard.h"
#include "api/router.h"
#include "app/web_front.h"
#include "core/clock.h"
#include "core/filepath.h"
#include "core/fs.h"
#include "core/process_limits.h"
#include "core/syserror.h"
#include "runner/interrupted.h"
#include "runner/orphans.h"
#include "version/version.h"

namespace lurvik::app {

using namespace std::chrono_literals;
using core::Context;
using core::Fail;
using core::Status;

namespace {

constexpr auto kOpenBudget = 5s;
constexpr auto kStartBudget = 30s;
constexpr auto kHeaderTimeout = 5s;
// Descriptors kept out of the API's reach for everything else: the database and its journal, the
// log, the listener and wake-up pipes, outbound HTTP; and per runner worker, a run's pipe, its
// output file and its HTTP connection. Clients holding connections must never leave a run
// without a pipe.
constexpr int64_t kReservedDescriptors = 64;
constexpr int64_t kDescriptorsPerWorker = 8;

// The most client connections the descriptor limit leaves room for, within the server's own cap.
// A connection holds its socket and, while answering with a file, that file.
size_t connectionCap(int64_t openFiles, int workers) {
  int64_t spare = openFiles - kReservedDescriptors - kDescriptorsPerWorker * int64_t{workers};
  return static_cast<size_t>(std::clamp<int64_t>(spare / 2, 1, int64_t{http::kMaxConnections}));
}

// What a start step gives when a stop began before it; Run reports that as a clean end.
const core::Error& errStopping() {
  static const core::Error err("daemon stopping");
  return err;
}

}  // namespace

App::App(const config::Config& cfg, const core::Logger& logger)
    : cfg_(cfg), logger_(logger), clock_(core::SystemClock()) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  stopCtx_ = std::move(ctx);
  stopCancel_ = std::move(cancel);
}

App::~App() = default;

core::Result<std::unique_ptr<App>> App::New(const config::Config& cfg, const core::Logger& logger) {
  if (auto st = config::Validate(cfg); !st) return Fail(st.error());
  std::unique_ptr<App> app(new App(cfg, logger));

  // 1. The database directory, with every missing parent.
  std::string dbDir = core::DirName(cfg.DBPath);
  if (auto st = core::MakeDirs(dbDir, 0755); !st) return Fail(st.error());

  // One daemon per database, decided before anything reads or changes the file: two would both
  // fire every schedule and claim from one queue.
  auto lock = db::InstanceLock::Acquire(cfg.DBPath);
  if (!lock) return Fail(lock.error());
  app->instanceLock_ = std::move(*lock);

  // 2. Open and migrate under its own budget.
  {
    auto [budget, release] = core::WithTimeout(Context::Background(), kOpenBudget);
    auto store = db::Store::OpenAndMigrate(budget, cfg.DBPath);
    if (!store) return Fail(store.error());
    app->db_ = std::move(*store);
  }

  // 3. The repositories over the one connection.
  db::Store& store = *app->db_;
  const core::Clock& clock = app->clock_;
  app->jobRepo_ = std::make_unique<jobs::Repository>(store, clock);
  app->runRepo_ = std::make_unique<runs::Repository>(store, clock);
  app->settingsRepo_ = std::make_unique<settings::Repository>(store, clock);
  app->eventsRepo_ = std::make_unique<events::Repository>(store, clock);

  // 6. Run outputs live beside the database (here already: the interrupted runs name theirs).
  std::string outputDir = core::JoinPath({dbDir, "run-outputs"});

  // Runs left "running" by an earlier process can no longer be running in any worker: the
  // instance lock excludes every other daemon and the runner has not started. Their commands may
  // still run unsupervised; those provably the earlier daemon's are ended first. The runs then
  // end failed, with their output files, finished at the last heartbeat (read before the
  // catch-up moves it): the last moment that process was known to be alive.
  {
    std::unordered_set<std::string> interrupted;
    std::optional<core::Instant> lastAlive;
    {
      auto [budget, release] = core::WithTimeout(Context::Background(), kOpenBudget);
      auto running = app->runRepo_->RunningIDs(budget);
      if (!running) return Fail(core::Wrap("finish interrupted runs", running.error()));
      interrupted.insert(running->begin(), running->end());
      // A heartbeat that does not parse is the catch-up's to report, so it is read silently here.
      auto heartbeat = loadSchedulerHeartbeat(budget, *app->settingsRepo_,
                                              core::Logger([](std::string_view) {}));
      if (!heartbeat) return Fail(core::Wrap("finish interrupted runs", heartbeat.error()));
      lastAlive = *heartbeat;
    }
    if (!interrupted.empty()) runner::EndOrphanedCommands(outputDir, interrupted, logger);
    auto [budget, release] = core::WithTimeout(Context::Background(), kOpenBudget);
    auto finished = runner::FinishInterruptedRuns(budget, *app->runRepo_, app->eventsRepo_.get(),
                                                  outputDir, lastAlive, logger);
    if (!finished) return Fail(core::Wrap("finish interrupted runs", finished.error()));
  }

  // 4. The maintenance service (purges, output cap, storage usage) and the worker that applies it
  // every 10 minutes.
  app->maintenance_ = std::make_unique<maintenance::Service>(store, clock);
  app->maintenanceWorker_ = std::make_unique<maintenance::Worker>(
      logger.With("component", "maintenance"), *app->maintenance_, *app->settingsRepo_,
      app->eventsRepo_.get(), clock);

  // 5. Alerts, posted to the configured webhook (and shown on the desktop when asked), with the
  // failure streaks and per-run marks they keep in the database.
  app->alertState_ = std::make_unique<alerts::State>(store, clock);
  app->alerts_ = std::make_unique<alerts::Service>(
      logger.With("component", "alerts"), *app->settingsRepo_, clock,
      alerts::Service::Options{.clientTimeout = alerts::Service::kClientTimeout,
                               .state = app->alertState_.get(),
                               .events = app->eventsRepo_.get(),
                               .runs = app->runRepo_.get()});
  app->notifier_ = std::make_unique<runner::NotifierAdapter<alerts::Service>>(*app->alerts_);

  // 7. The scheduler queues attempt 0 of a run at every activation.
  runs::Repository* runRepo = app->runRepo_.get();
  app->scheduler_ = std::make_unique<scheduler::Service>(
      logger.With("component", "scheduler"), *app->jobRepo_,
      [runRepo](const Context& ctx, const std::string& jobID, core::Instant at) -> Status {
        auto queued = runRepo->CreateQueuedWithAttempt(ctx, jobID, at, 0);
        if (!queued) return Fail(queued.error());
        return {};
      },
      scheduler::CronEngine::Options{.clock = &clock});

  // 8. The runner, which alerts through the alerts service.
  // Validate has held the worker count to its ceiling; the clamp only keeps the cast defined.
  app->runner_ = std::make_unique<runner::Service>(
      logger.With("component", "runner"), *app->jobRepo_, *app->runRepo_, app->notifier_.get(),
      *app->eventsRepo_, outputDir,
      static_cast<int>(std::min<int64_t>(cfg.RunnerConcurrency, INT_MAX)), clock);

  // The watch for late and hung runs, which alerts through the same service.
  app->alertWatch_ = std::make_unique<alerts::Watch>(
      logger.With("component", "alerts"), *app->alerts_, *app->alertState_, *app->settingsRepo_,
      *app->jobRepo_, *app->runRepo_, clock);

  // 9. The instant of assembly.
  app->startedAt_ = clock.Now();

  // 10. The API router.
  app->schedulerView_ =
      std::make_unique<api::SchedulerAdapter<scheduler::Service>>(*app->scheduler_);
  app->runnerView_ = std::make_unique<api::RunnerAdapter<runner::Service>>(*app->runner_);
  app->maintenanceView_ =
      std::make_unique<api::MaintenanceAdapter<maintenance::Worker>>(*app->maintenanceWorker_);
  api::Dependencies deps;
  deps.Logger = logger.With("component", "api");
  deps.Store = &store;
  deps.Jobs = app->jobRepo_.get();
  deps.Runs = app->runRepo_.get();
  deps.Maintenance = app->maintenance_.get();
  deps.MaintenanceWorker = app->maintenanceView_.get();
  deps.Events = app->eventsRepo_.get();
  deps.Runner = app->runnerView_.get();
  deps.Settings = app->settingsRepo_.get();
  deps.Scheduler = app->schedulerView_.get();
  deps.StartedAt = app->startedAt_;
  deps.Clock = &clock;
  deps.Alerts = app->alerts_.get();
  http::Handler apiHandler = api::NewRouter(deps);

  // 11. The web front: the API at the root and under "/api", the interface's files elsewhere.
  auto [front, uiDir] = newHTTPHandler(std::move(apiHandler), cfg.UIDistDir);
  app->resolvedUIDistDir_ = std::move(uiDir);

  // 12. The HTTP server. The local-request guard wraps everything it serves and asks the server
  // for the port actually bound; requests only arrive once the server exists. Its connections are
  // capped by what the descriptor limit leaves beside the runner.
  core::OpenFilesLimit files = core::RaiseOpenFilesLimit();
  http::ServerOptions options;
  options.headerTimeout = kHeaderTimeout;
  options.maxConnections = connectionCap(files.soft, app->runner_->WorkerCount());
  options.logger = logger;
  logger.Info(
      "open files limit",
      {{"soft", files.soft}, {"hard", files.hard}, {"max_connections", options.maxConnections}});
  App* self = app.get();
  auto handler =
      api::GuardLocalRequests(std::move(front), cfg.Addr, [self] { return self->server_->Port(); });
  app->server_ = std::make_unique<http::Server>(cfg.Addr, std::move(handler), options);
  app->heartbeat_ = std::make_unique<HeartbeatLoop>(logger, *app->settingsRepo_, clock);
  return app;
}

CatchupDeps App::catchupDeps() {
  return CatchupDeps{logger_, *jobRepo_, *runRepo_, *settingsRepo_, eventsRepo_.get()};
}

Status App::startStep(const std::function<Status()>& step) {
  {
    std::lock_guard lk(lifecycleMu_);
    if (stopping_) return Fail(errStopping());
    stepRunning_ = true;
  }
  Status st = step();
  {
    std::lock_guard lk(lifecycleMu_);
    stepRunning_ = false;
  }
  stepEnded_.notify_all();
  return st;
}

Status App::endStartup(const Context& ctx) {
  {
    std::lock_guard lk(lifecycleMu_);
    stopping_ = true;
  }
  stopCancel_();
  // The flag is set by the callback, as in Store::Acquire, so that ending ctx never needs
  // lifecycleMu_ while this thread holds it.
  bool ended = false;
  core::Subscription wake = ctx.OnDone([&] {
    std::lock_guard l(lifecycleMu_);
    ended = true;
    stepEnded_.notify_all();
  });
  std::unique_lock lk(lifecycleMu_);
  stepEnded_.wait(lk, [&] { return !stepRunning_ || ended; });
  if (stepRunning_) return Fail(ctx.Err().value_or(core::ErrCanceled()));
  return {};
}

Status App::Run() {
  {
    // A stop cancels the budget, which cuts a long step (the catch-up) short.
    auto [budget, release] = core::WithTimeout(stopCtx_, kStartBudget);
    Status started = startStep([&] {
      Status st = runStartupCatchup(budget, clock_.Now(), catchupDeps());
      std::lock_guard lk(lifecycleMu_);
      caughtUp_ = st.has_value();
      return st;
    });
    if (started) started = startStep([&] { return scheduler_->Start(budget); });
    if (started) started = startStep([&] { return runner_->Start(budget); });
    if (started) started = startStep([&] { return alertWatch_->Start(budget); });
    if (started) started = startStep([&] { return maintenanceWorker_->Start(budget); });
    if (started) {
      started = startStep([&] {
        heartbeat_->Start();
        return Status{};
      });
    }
    // Once a stop has begun, whatever a step reported is the stop's business: the start is over.
    if (!started) {
      std::lock_guard lk(lifecycleMu_);
      return stopping_ ? Status{} : started;
    }
  }

  logger_.Info("daemon started", {{"version", version::BuildVersion},
                                  {"addr", cfg_.Addr},
                                  {"db_path", cfg_.DBPath},
                                  {"ui_dist_dir", cfg_.UIDistDir},
                                  {"registered_jobs", scheduler_->RegisteredJobs()},
                                  {"runner_running", runner_->Running()},
                                  {"runner_workers", runner_->WorkerCount()},
                                  {"maintenance_running", maintenanceWorker_->Running()}});
  if (!resolvedUIDistDir_.empty()) {
    logger_.Info("ui static files enabled", {{"resolved_ui_dist_dir", resolvedUIDistDir_}});
  } else {
    logger_.Warn("ui dist not found; serving API only",
                 {{"configured_ui_dist_dir", cfg_.UIDistDir}});
  }

  if (!api::IsLoopbackAddr(cfg_.Addr)) {
    logger_.Warn("listening beyond loopback: anyone who can reach this address can run commands",
                 {{"addr", cfg_.Addr}});
  }

  auto served = server_->ListenAndServe();
  if (!served && served.error().Is(http::ErrServerClosed())) return {};
  return served;
}

Status App::Shutdown(const Context& ctx) {
  if (auto st = endStartup(ctx); !st) return st;
  heartbeat_->Stop(ctx);
  maintenanceWorker_->Stop(ctx);
  (void)alertWatch_->Stop(ctx);
  runner_->Stop(ctx);
  scheduler_->Stop(ctx);
  // With the scheduler stopped, this marks the point from which the next start replays. Unless
  // this process's catch-up completed, the stored heartbeat still marks the start of an outage
  // whose activations are not all queued: moving it would lose them.
  bool caughtUp;
  {
    std::lock_guard lk(lifecycleMu_);
    caughtUp = caughtUp_;
  }
  if (caughtUp) {
    if (auto st = persistSchedulerHeartbeat(ctx, *settingsRepo_, clock_.Now()); !st) {
      logger_.Warn("final scheduler heartbeat update failed", {{"error", st.error()}});
    }
  }
  if (auto st = server_->Shutdown(ctx); !st) return st;
  return db_->Close();
}

}  // namespace lurvik::app
