#include "runner/service.h"

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/awake_clock.h"
#include "runner/output_capture.h"

namespace lurvik::runner {

Service::Service(core::Logger logger, jobs::JobRepository& jobs, runs::RunRepository& runs,
                 FailureNotifier* notifier, events::EventLogger& events, std::string outputDir,
                 int workerCount, const core::Clock& clock)
    : logger_(std::move(logger)),
      jobs_(jobs),
      runs_(runs),
      notifier_(notifier),
      events_(&events),
      outputDir_(std::move(outputDir)),
      workerCount_(workerCount > 0 ? workerCount : 1),
      clock_(clock),
      rand_(static_cast<uint64_t>(clock.Now().time_since_epoch().count())) {}

Service::~Service() { Stop(core::Context::Background()); }

std::unique_ptr<Service> NewService(core::Logger logger, jobs::JobRepository& jobs,
                                    runs::RunRepository& runs, FailureNotifier* notifier,
                                    events::EventLogger& events, std::string outputDir,
                                    int workerCount, const core::Clock& clock) {
  return std::make_unique<Service>(std::move(logger), jobs, runs, notifier, events,
                                   std::move(outputDir), workerCount, clock);
}

core::Status Service::Start(const core::Context&) {
  try {
    if (task_.Start([this](const core::Context& loopCtx) { loop(loopCtx); })) return {};
  } catch (const std::system_error& e) {
    return core::Fail(core::Errorf("start runner: {}", e.what()));
  }
  if (task_.Running()) return {};
  // The workers of a Stop that gave up waiting are still finishing their runs; a second pool
  // beside them would break the limit of workerCount runs at once.
  return core::Fail("runner_still_stopping");
}

void Service::Stop(const core::Context& ctx) {
  // A Stop whose ctx ends first returns anyway; the workers finish on their own.
  (void)task_.Stop(ctx);
}

bool Service::Running() const { return task_.Running(); }

// The system may refuse some of the threads (a per-user limit, memory); the pool then runs with
// those it got rather than taking the process down from inside this thread.
void Service::loop(const core::Context& loopCtx) {
  std::vector<std::thread> workers;
  try {
    workers.reserve(static_cast<size_t>(workerCount_));
  } catch (const std::bad_alloc&) {
    // The vector grows as threads are made instead.
  }
  try {
    for (int i = 0; i < workerCount_; ++i) {
      workers.emplace_back([this, loopCtx] { worker(loopCtx); });
    }
  } catch (const std::exception& e) {
    logger_.Error("runner worker start failed", {{"error", e.what()},
                                                 {"started", static_cast<int64_t>(workers.size())},
                                                 {"wanted", workerCount_}});
  }
  for (auto& w : workers) w.join();
}

// A worker polls once per tick while the queue is empty and claims again at once after every
// processed run, so a busy queue drains without waiting. Ticks keep their one-second grid while
// the worker is busy and missed ones are not made up: after a long run it polls once at once,
// then once per tick again. Between ticks it also wakes when the runs repository reports a run
// that has become claimable, so a run queued for now starts without waiting for the tick.
void Service::worker(const core::Context& loopCtx) {
  using Clock = core::AwakeClock;
  runs::DueSignal* due = runs_.Due();
  const auto start = Clock::now();
  auto nextTick = start + kPollInterval;
  std::optional<StartedRun> carried;
  for (;;) {
    const uint64_t mark = due != nullptr ? due->Mark() : 0;
    ProcessResult result = processOne(loopCtx, &carried);
    if (result.err) logger_.Error("runner process failed", {{"error", *result.err}});
    if (result.processed) continue;
    if (due != nullptr) {
      if (!result.err) due->Drained(mark);
      bool woken = due->Wait(loopCtx, nextTick);
      if (loopCtx.Done()) return;
      if (woken) continue;
    } else if (loopCtx.WaitUntil(nextTick)) {
      return;
    }
    auto elapsed = Clock::now() - start;
    nextTick = start + (elapsed / kPollInterval + 1) * kPollInterval;
  }
}

bool Service::markActive(const std::string& runID, const std::string& jobID,
                         std::shared_ptr<core::CancelFunc> cancel, std::string_view policy) {
  std::lock_guard lk(activeMu_);
  if (policy == jobs::kOverlapSkip) {
    for (const auto& [id, active] : activeRuns_) {
      if (id != runID && active.jobID == jobID) return false;
    }
  }
  activeRuns_[runID] = ActiveRun{jobID, std::move(cancel)};
  return true;
}

void Service::clearActive(const std::string& runID) {
  std::shared_ptr<core::CancelFunc> cancel;  // released after the lock
  std::lock_guard lk(activeMu_);
  auto it = activeRuns_.find(runID);
  if (it == activeRuns_.end()) return;
  cancel = std::move(it->second.cancel);
  activeRuns_.erase(it);
}

std::string Service::LiveOutputPath(std::string_view runID) const {
  return RunFilePath(outputDir_, runID, kOutputFileSuffix);
}

std::optional<int64_t> Service::EndedOutputBytes(std::string_view runID) const {
  std::lock_guard lk(endedMu_);
  auto it = endedBytes_.find(runID);
  if (it == endedBytes_.end()) return std::nullopt;
  return it->second;
}

void Service::rememberOutputBytes(const std::string& runID, int64_t bytes) {
  std::lock_guard lk(endedMu_);
  if (!endedBytes_.insert_or_assign(runID, bytes).second) return;
  endedOrder_.push_back(runID);
  if (endedOrder_.size() > kEndedSizesKept) {
    endedBytes_.erase(endedOrder_.front());
    endedOrder_.pop_front();
  }
}

int Service::CancelRunningByJob(std::string_view jobID) {
  std::vector<std::shared_ptr<core::CancelFunc>> cancels;
  {
    std::lock_guard lk(activeMu_);
    for (auto it = activeRuns_.begin(); it != activeRuns_.end();) {
      if (it->second.jobID == jobID) {
        cancels.push_back(std::move(it->second.cancel));
        it = activeRuns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Cancelling runs callbacks (a process kill) that must not run under the registry's lock.
  for (auto& cancel : cancels) (*cancel)();
  return static_cast<int>(cancels.size());
}

}  // namespace lurvik::runner
