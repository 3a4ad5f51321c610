// The scheduler service: keeps one cron registration for every enabled job and turns each
// activation into a queued run through the enqueue callback. It executes nothing itself.
//
// Registrations are rebuilt as a whole from the job source at Start and at every Reload, and one
// job's alone at ReloadJob, which leaves the same registrations a full reload would. One
// reader-writer lock guards the registrations and the running flag: Start, Reload, ReloadJob and
// Stop take it exclusively (each holds it while the job source is read), RegisteredJobs, Running,
// NextRun, NextRuns, Generation and Registrations take it shared. Activation callbacks take no
// lock: they use only the job data captured at registration, the enqueue callback and the logger.
// All operations are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/rowtime.h"
#include "jobs/repository.h"
#include "scheduler/cron_engine.h"

namespace lurvik::scheduler {

// Queues one run of a job for the given scheduled instant.
using EnqueueFunc = std::function<core::Status(const core::Context& ctx, const std::string& jobID,
                                               core::Instant scheduledAt)>;

class Service {
 public:
  // logger is the "scheduler" component logger; enqueue may be empty (every activation then only
  // logs a warning). engine configures the cron engine and names the clock. repo, the clock and
  // whatever enqueue refers to must outlive the service.
  Service(core::Logger logger, jobs::JobRepository& repo, EnqueueFunc enqueue,
          CronEngine::Options engine = {});
  // Stops firing and waits for the activations still running, so that none of them uses the
  // clock or what enqueue refers to after the service is gone. Each enqueue runs under a budget
  // of a few seconds, which bounds the wait.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Registers every enabled job and starts firing. Succeeds without doing anything when already
  // running. On failure (the job source failed, or a job's schedule or zone does not parse) the
  // engine stays stopped; jobs before the failing one stay registered. ctx bounds the loading of
  // jobs only.
  core::Status Start(const core::Context& ctx);

  // Rebuilds the registrations from the enabled jobs, running or not. On failure the jobs
  // before the failing one stay registered and the later ones are not.
  core::Status Reload(const core::Context& ctx);

  // Brings one job's registration in line with the job as stored now: registers it afresh when
  // it exists and is enabled (with the data it has now), removes it otherwise. The other jobs'
  // registrations are not touched. On failure to read the job its registration stays as it was;
  // on failure to register it (its schedule or zone does not parse) it is left unregistered.
  core::Status ReloadJob(const core::Context& ctx, std::string_view jobID);

  // Stops firing, then waits until the activation callbacks still running have returned or ctx
  // ends, whichever comes first. Registrations are kept. Returns at once when not running.
  void Stop(const core::Context& ctx);

  // The number of jobs the last reload registered.
  int RegisteredJobs() const;
  bool Running() const;

  // The next activation of the job's registration, or nullopt when the job is not registered or
  // its schedule has no future activation.
  std::optional<core::Instant> NextRun(std::string_view jobID) const;
  // NextRun for each of jobIDs, in their order, read under one lock and one copy of the
  // engine's registrations instead of a lookup per job.
  std::vector<std::optional<core::Instant>> NextRuns(
      const std::vector<std::string_view>& jobIDs) const;

  // A count that moves whenever any registration or its next activation changes, so that a
  // reader of the next activations can tell cheaply whether they still hold.
  uint64_t Generation() const;

  // One job's registration: the job data its activations use and its next activation.
  struct Registration {
    jobs::ScheduleJob job;
    std::optional<core::Instant> next;
  };
  // Every registration, in ascending job id order.
  std::vector<Registration> Registrations() const;

 private:
  struct Registered {
    EntryID entry = 0;
    jobs::ScheduleJob job;
  };

  // Each expects mu_ held exclusively.
  core::Status registerLocked(const jobs::ScheduleJob& job);
  void unregisterLocked(std::string_view jobID);
  core::Status reloadLocked(const core::Context& ctx);

  // Constant after construction.
  const core::Logger logger_;
  jobs::JobRepository& repo_;
  const EnqueueFunc enqueue_;
  const core::Clock* const clock_;

  mutable std::shared_mutex mu_;
  CronEngine cron_;                                         // use guarded by mu_
  std::map<std::string, Registered, std::less<>> entries_;  // guarded by mu_
  bool running_ = false;                                    // guarded by mu_
};

}  // namespace lurvik::scheduler
