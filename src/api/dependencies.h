// What the API router needs from the rest of the daemon: the Dependencies record handed to
// NewRouter, and the narrow interfaces through which it sees the scheduler, the runner and the
// maintenance worker.
//
// One rule decides how a collaborator is reached. Storage (the store, the repositories and the
// maintenance service, which only runs statements and removes files) is reached directly: the
// API's tests use the real thing over a temporary store. A service that owns threads is reached
// through a narrow interface declared here, so that tests can substitute a fake; the application
// presents its service through the matching adapter of api/adapters.h. The application fills the
// record once, owns everything it points to, and keeps it alive for as long as the router serves;
// the router copies the record, gives the copy its listing cache, and never changes it after. Every
// object reached through it must be safe to call from several request threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/rowtime.h"
#include "events/repository.h"

namespace lurvik::db {
class Store;
}
namespace lurvik::jobs {
class Repository;
}
namespace lurvik::runs {
class Repository;
}
namespace lurvik::settings {
class Repository;
}
namespace lurvik::maintenance {
class Service;
}
namespace lurvik::alerts {
class Service;
}

namespace lurvik::api {

class ListingCache;

// The scheduler as the API sees it: status for /health, next activations for the job views, and
// the reload of the job's registration that follows every change of a stored job.
class SchedulerInfo {
 public:
  virtual ~SchedulerInfo() = default;
  // The job's next activation in UTC, or nullopt when the job is not registered or has none.
  virtual std::optional<core::Instant> NextRun(std::string_view jobID) const = 0;
  // NextRun for each of jobIDs, in their order. The scheduler answers a listing in one go; this
  // fallback asks job by job.
  virtual std::vector<std::optional<core::Instant>> NextRuns(
      const std::vector<std::string_view>& jobIDs) const {
    std::vector<std::optional<core::Instant>> out;
    out.reserve(jobIDs.size());
    for (std::string_view id : jobIDs) out.push_back(NextRun(id));
    return out;
  }
  // A count that moves whenever any job's next activation may have changed, or nullopt when the
  // scheduler keeps none (NextRuns must then be compared instead).
  virtual std::optional<uint64_t> Generation() const { return std::nullopt; }
  // How many jobs are registered for activations.
  virtual int64_t RegisteredJobs() const = 0;
  // Re-registers every enabled job as stored now.
  virtual core::Status Reload(const core::Context& ctx) = 0;
  // Brings one job's registration in line with the job as stored now (registered when it exists
  // and is enabled), leaving the same registrations Reload would. This fallback reloads them all.
  virtual core::Status ReloadJob(const core::Context& ctx, std::string_view jobID) {
    (void)jobID;
    return Reload(ctx);
  }
  // Whether the scheduler has been started (and not stopped).
  virtual bool Running() const = 0;
};

// The runner as the API sees it.
class RunnerControl {
 public:
  virtual ~RunnerControl() = default;
  // Tells every run of the job that this process is executing to stop; gives how many.
  virtual int64_t CancelRunningByJob(std::string_view jobID) = 0;
  // Whether the worker pool is running.
  virtual bool Running() const = 0;
  // The file a shell run writes its output to while it executes ("" when unknown); it may not
  // exist yet, or any more.
  virtual std::string LiveOutputPath(std::string_view runID) const {
    (void)runID;
    return {};
  }
  // The byte count of the output of a run the runner ended lately, when it still knows it.
  virtual std::optional<int64_t> EndedOutputBytes(std::string_view runID) const {
    (void)runID;
    return std::nullopt;
  }
};

// The maintenance worker as the API sees it.
class MaintenanceControl {
 public:
  virtual ~MaintenanceControl() = default;
  // Whether the worker's loop is running.
  virtual bool Running() const = 0;
};

// Pointers are not owned. Store, Jobs, Settings and Scheduler must be set for a daemon; the
// others may be null: without MaintenanceWorker or Runner /health leaves out their blocks (and
// cancel-running answers 503 without Runner), without Events no event is written, and the job
// views leave out "next_run_at" without Scheduler and "last_run" without Runs.
struct Dependencies {
  // For failure lines; the daemon passes its logger with "component" set to "api".
  core::Logger Logger;
  // The database that /health pings.
  db::Store* Store = nullptr;
  jobs::Repository* Jobs = nullptr;
  runs::Repository* Runs = nullptr;
  // Purges, single-run deletion, the output-log cap and storage usage.
  maintenance::Service* Maintenance = nullptr;
  MaintenanceControl* MaintenanceWorker = nullptr;
  events::Repository* Events = nullptr;
  RunnerControl* Runner = nullptr;
  settings::Repository* Settings = nullptr;
  SchedulerInfo* Scheduler = nullptr;
  // When the daemon was assembled.
  core::Instant StartedAt{};
  // What "now" is for run-now and the uptime; never null. The daemon passes the clock every
  // other service reads.
  const core::Clock* Clock = &core::SystemClock();
  // Sends test alerts; without it the test-send endpoint answers 503 "alerts_unavailable".
  alerts::Service* Alerts = nullptr;
  // The job listing's last answer. NewRouter gives its own copy of the record one; left empty, as
  // callers leave it, every listing is read afresh.
  std::shared_ptr<ListingCache> Listing;
};

}  // namespace lurvik::api
