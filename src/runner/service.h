// The runner: a fixed pool of workers that claim due runs from the run queue in the store (the
// store is the queue; workers compete through its atomic claim) and take each through its whole
// life: overlap check, execution under the job's time-out, stored outcome, events, retry and
// terminal-failure alert. It also keeps the registry of runs executing in this process, which
// serves the "skip" overlap policy and cancellation by job.
//
// The App owns the Service; the repositories, the notifier and the event logger must outlive it.
// All public operations are thread-safe. Stop (and the destructor) end every worker: executing
// runs are cancelled and still recorded as "cancelled".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "core/background.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "events/repository.h"
#include "jobs/repository.h"
#include "runner/failure_notifier.h"
#include "runner/outcome.h"
#include "runs/repository.h"

namespace lurvik::runner {

// What processOne did: processed is false only when no run was claimed; err is set when the
// claim failed for a reason other than an empty queue, or when storing the outcome failed.
struct ProcessResult {
  bool processed = false;
  std::optional<core::Error> err;
};

class Service {
 public:
  // A stopped runner. notifier may be null (no alerts). workerCount below 1 means 1. outputDir is
  // where run output files go (created on demand). clock times the runs and their retries; it and
  // the repositories must outlive the service.
  Service(core::Logger logger, jobs::JobRepository& jobs, runs::RunRepository& runs,
          FailureNotifier* notifier, events::EventLogger& events, std::string outputDir,
          int workerCount, const core::Clock& clock = core::SystemClock());
  // Stops the workers, waiting for them to end.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the pool. ctx is not used: the workers live until Stop. Starting a running pool does
  // nothing. Fails only when the workers of an earlier Stop that gave up waiting still run.
  core::Status Start(const core::Context& ctx);
  // Cancels every worker and executing run, then waits until all workers have ended or ctx ends.
  // Returns at once when not running.
  void Stop(const core::Context& ctx);
  bool Running() const;
  int WorkerCount() const { return workerCount_; }

  // Cancels every run of jobID executing in this process and returns how many. The runs leave
  // the registry at once; their executions end shortly after and are recorded as "cancelled".
  int CancelRunningByJob(std::string_view jobID);

  // Where a shell run of this runner writes its output while it executes; the file grows as the
  // command prints. The path is given whether or not the file exists (yet, or still).
  std::string LiveOutputPath(std::string_view runID) const;
  // How many bytes the captured output of a run this runner ended held; nullopt for a run it did
  // not end, for one that captured no output (an HTTP run, a shell run that could not start), and
  // once kEndedSizesKept later runs have ended. Known before the run's finish is stored, so a
  // reader that sees the run finished finds the count.
  std::optional<int64_t> EndedOutputBytes(std::string_view runID) const;
  static constexpr size_t kEndedSizesKept = 4096;

  // Claims one due run and processes it to its end. Called by each worker in a loop, with the
  // loop context; usable directly (tests) without starting the pool.
  ProcessResult processOne(const core::Context& loopCtx);

  // A run whose start (claim, job check and "run_started") was committed together with the
  // finish of the run before it, for the same worker to execute next.
  struct StartedRun {
    runs::Record run;
    jobs::Record job;
  };
  // The workers' form of processOne: it executes the carried run, if any, instead of claiming
  // one, and when the run's finish needs nothing after it, the next due run is claimed and
  // started in the same commit and left in carried. A worker calls it until nothing is
  // processed, so a carried run is never left behind.
  ProcessResult processOne(const core::Context& loopCtx, std::optional<StartedRun>* carried);

  // The retry delay after a failed attempt: base (1 s when base is 0 or less) times 2^attempt,
  // spread uniformly over +-20%. Saturates at the largest representable delay instead of
  // overflowing, so a large attempt never gives a zero or negative delay.
  std::chrono::nanoseconds computeBackoff(int64_t baseSec, int64_t attempt);

  static constexpr std::chrono::seconds kPollInterval{1};
  // Budget of a claim, and of the bookkeeping that finishes a run once the runner is stopping.
  static constexpr std::chrono::seconds kClaimTimeout{5};
  static constexpr std::chrono::seconds kFinishTimeout{5};

 private:
  struct ActiveRun {
    std::string jobID;
    std::shared_ptr<core::CancelFunc> cancel;
  };

  class RunBook;
  // What starting the next due run gave: no run (queue empty), an error, a run that ended before
  // executing (no job), or a started run with its job. Nothing is committed.
  struct StartResult {
    std::optional<runs::Record> run;
    std::optional<jobs::Record> job;
    std::optional<core::Error> err;
  };

  void loop(const core::Context& loopCtx);
  void worker(const core::Context& loopCtx);

  // Steps 1 to 5 of a run, inside the caller's transaction: claim the next due run, check its
  // job (ending the run when the job is missing or disabled) and write "run_started".
  StartResult startNext(const core::Context& loopCtx);
  // Steps 6 to 13 of a started run: overlap check, execution, stored outcome (joined by the next
  // start when carried is given), retry and alert.
  ProcessResult runStarted(const core::Context& loopCtx, const runs::Record& run,
                           const jobs::Record& job, std::optional<StartedRun>* carried);

  // Records runID as executing unless policy is "skip" and another run of jobID executes.
  bool markActive(const std::string& runID, const std::string& jobID,
                  std::shared_ptr<core::CancelFunc> cancel, std::string_view policy);
  void clearActive(const std::string& runID);
  void rememberOutputBytes(const std::string& runID, int64_t bytes);

  runOutcome execute(const core::Context& execCtx, const std::string& runID,
                     const jobs::Record& job);
  void logEvent(const core::Context& ctx, std::string_view level, std::string_view category,
                std::string_view message, core::Json meta);
  int64_t drawJitter(int64_t maxInclusive);

  // Constant after construction.
  const core::Logger logger_;
  jobs::JobRepository& jobs_;
  runs::RunRepository& runs_;
  FailureNotifier* const notifier_;
  events::EventLogger* const events_;
  const std::string outputDir_;
  const int workerCount_;
  const core::Clock& clock_;

  core::BackgroundTask task_;  // the loop; thread-safe on its own

  std::mutex randMu_;
  std::mt19937_64 rand_;  // guarded by randMu_

  std::mutex activeMu_;
  std::map<std::string, ActiveRun, std::less<>> activeRuns_;  // guarded by activeMu_; by run id

  mutable std::mutex endedMu_;
  std::map<std::string, int64_t, std::less<>> endedBytes_;  // guarded by endedMu_; by run id
  std::deque<std::string> endedOrder_;  // guarded by endedMu_; the keys above, oldest first
};

// Constructs a stopped Service; the same as the constructor.
std::unique_ptr<Service> NewService(core::Logger logger, jobs::JobRepository& jobs,
                                    runs::RunRepository& runs, FailureNotifier* notifier,
                                    events::EventLogger& events, std::string outputDir,
                                    int workerCount,
                                    const core::Clock& clock = core::SystemClock());

// The delay rule of computeBackoff with the jitter drawn by draw(n), which must return an
// integer in [0, n]. Exposed for tests of its edges.
std::chrono::nanoseconds ComputeBackoffWith(int64_t baseSec, int64_t attempt,
                                            const std::function<int64_t(int64_t)>& draw);

}  // namespace lurvik::runner
