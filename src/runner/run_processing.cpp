// The life of one run: claim, job checks, overlap, execution, stored outcome, events, retry and
// terminal-failure alert.
#include <algorithm>
#include <chrono>
#include <limits>

#include "core/rowtime.h"
#include "runner/http_job.h"
#include "runner/service.h"
#include "runner/shell_job.h"

namespace lurvik::runner {

namespace {

using core::Context;
using core::Json;

constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

// The context for the bookkeeping that finishes a run. While the runner runs it is the loop
// context. Once the runner is stopping, the loop context has ended and every store call on it
// would fail, leaving the run "running" forever; the bookkeeping then gets a fresh context of
// its own with a short budget, made once per run and deriving from nothing that has ended.
class FinishContext {
 public:
  explicit FinishContext(const Context& loopCtx) : loop_(loopCtx) {}

  const Context& Get() {
    if (!loop_.Done()) return loop_;
    if (!fresh_) {
      auto [ctx, cancel] = core::WithTimeout(Context::Background(), Service::kFinishTimeout);
      fresh_ = std::move(ctx);
      cancelFresh_ = std::move(cancel);
    }
    return *fresh_;
  }
  bool UsingLoop() const { return !fresh_; }

 private:
  Context loop_;
  std::optional<Context> fresh_;
  core::CancelFunc cancelFresh_;
};

bool retryable(std::string_view status) {
  return status == runs::kStatusFailed || status == runs::kStatusTimedOut;
}

std::string_view finishedLevel(std::string_view status) {
  if (status == runs::kStatusSuccess) return events::kLevelInfo;
  if (status == runs::kStatusCancelled || status == runs::kStatusSkippedOverlap) {
    return events::kLevelWarn;
  }
  return events::kLevelError;
}

core::Instant addSaturating(core::Instant t, std::chrono::nanoseconds d) {
  if (d > core::Instant::max() - t) return core::Instant::max();
  return t + d;
}

}  // namespace

std::chrono::nanoseconds ComputeBackoffWith(int64_t baseSec, int64_t attempt,
                                            const std::function<int64_t(int64_t)>& draw) {
  int64_t base = baseSec > 0 ? baseSec : 1;
  int64_t d;
  if (__builtin_mul_overflow(base, int64_t{1'000'000'000}, &d)) d = kMaxNanos;
  int64_t shift = std::max<int64_t>(attempt, 0);
  if (d != kMaxNanos) {
    d = (shift >= 63 || d > (kMaxNanos >> shift)) ? kMaxNanos : d << shift;
  }
  int64_t j = d / 5;
  if (j <= 0) return std::chrono::nanoseconds(d);
  int64_t low = d - j;
  int64_t r = draw(2 * j);
  return std::chrono::nanoseconds(r > kMaxNanos - low ? kMaxNanos : low + r);
}

std::chrono::nanoseconds Service::computeBackoff(int64_t baseSec, int64_t attempt) {
  return ComputeBackoffWith(baseSec, attempt, [this](int64_t n) { return drawJitter(n); });
}

int64_t Service::drawJitter(int64_t maxInclusive) {
  std::lock_guard lk(randMu_);
  return std::uniform_int_distribution<int64_t>(0, maxInclusive)(rand_);
}

void Service::logEvent(const Context& ctx, std::string_view level, std::string_view category,
                       std::string_view message, Json meta) {
  events::WriteEvent(events_, logger_, ctx, level, category, message, std::move(meta));
}

runOutcome Service::execute(const Context& execCtx, const std::string& runID,
                            const jobs::Record& job) {
  if (job.Type == jobs::kTypeShell) return executeShell(execCtx, outputDir_, runID, job);
  if (job.Type == jobs::kTypeHTTP) return executeHTTP(execCtx, outputDir_, runID, job);
  runOutcome out;
  out.status = runs::kStatusFailed;
  out.errorMsg = "unsupported_job_type";
  return out;
}

namespace {

// A transaction that the store calls of one stage of a run join, so the stage commits once: the
// claim with the job check and "run_started" (or the early finish), and the finish with
// "run_finished". Without a store behind the runs repository the calls commit one by one.
class Batch {
 public:
  Batch(runs::RunRepository& runs, const Context& ctx) : tx_(runs.BeginBatch(ctx)) {}
  // Why the transaction could not begin, if it could not.
  std::optional<core::Error> Failed() const {
    if (tx_ && !*tx_) return tx_->error();
    return std::nullopt;
  }
  core::Status Commit() {
    if (!tx_ || !*tx_) return {};
    core::Status st = (**tx_).Commit();
    tx_.reset();
    return st;
  }
  // Ends the transaction without its changes.
  void Abandon() { tx_.reset(); }

 private:
  std::optional<core::Result<db::Conn>> tx_;
};

}  // namespace

// The bookkeeping of one run's life: its duration from the stored start, its finish and its
// "run_finished" event, under the run's FinishContext.
class Service::RunBook {
 public:
  RunBook(Service& service, const Context& loopCtx, const runs::Record& run)
      : service_(service), loopCtx_(loopCtx), run_(run), finish_(loopCtx) {
    // Durations count from the stored start, in wall-clock time. A clock stepped back must not
    // give a negative duration, which the table refuses, leaving the run unfinished.
    started_ = service.clock_.Now();
    if (run.StartedAt && !run.StartedAt->empty()) {
      if (auto parsed = core::ParseRowTime(*run.StartedAt)) started_ = *parsed;
    }
  }

  const Context& Ctx() { return finish_.Get(); }
  bool UsingLoop() const { return finish_.UsingLoop(); }

  int64_t ElapsedMS() const {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(service_.clock_.Now() - started_);
    return std::max<int64_t>(ms.count(), 0);
  }

  core::Status MarkFinished(std::string_view status, std::optional<int64_t> exitCode,
                            std::string_view errorMsg, std::string_view outputPath,
                            std::string_view outputTail, int64_t durationMS) {
    bool onLoop = finish_.UsingLoop();
    core::Status st = service_.runs_.MarkFinished(finish_.Get(), run_.ID, status, exitCode,
                                                  errorMsg, outputPath, outputTail, durationMS);
    // The loop context may end in the middle of the update: try once more on the fresh one.
    if (!st && onLoop && loopCtx_.Done()) {
      st = service_.runs_.MarkFinished(finish_.Get(), run_.ID, status, exitCode, errorMsg,
                                       outputPath, outputTail, durationMS);
    }
    return st;
  }

  Json FinishedEvent(std::string_view status) const {
    return Json{{"run_id", run_.ID},
                {"job_id", run_.JobID},
                {"status", status},
                {"attempt", run_.Attempt},
                {"scheduled_at", run_.ScheduledAt}};
  }

  // Ends the run without executing it (steps 3, 4 and 7); the finish error is ignored.
  void FinishEarly(std::string_view status, std::string_view errorMsg) {
    int64_t durationMS = ElapsedMS();
    (void)MarkFinished(status, std::nullopt, errorMsg, "", "", durationMS);
    Json meta = FinishedEvent(status);
    meta["duration_ms"] = durationMS;
    meta["error_msg"] = errorMsg;
    service_.logEvent(finish_.Get(), finishedLevel(status), "job_run", "run_finished",
                      std::move(meta));
  }

 private:
  Service& service_;
  const Context& loopCtx_;
  const runs::Record& run_;
  FinishContext finish_;
  core::Instant started_;
};

ProcessResult Service::processOne(const Context& loopCtx) { return processOne(loopCtx, nullptr); }

ProcessResult Service::processOne(const Context& loopCtx, std::optional<StartedRun>* carried) {
  if (carried != nullptr && *carried) {
    StartedRun next = std::move(**carried);
    carried->reset();
    return runStarted(loopCtx, next.run, next.job, carried);
  }
  // 1. Claim, under a deadline of its own; every later call uses the loop context. The claim,
  // the job load and the first event share one transaction, begun under a budget of its own
  // that a stop does not cut short: a stop after the claim must still find the run recorded.
  auto [startCtx, cancelStart] = core::WithTimeout(Context::Background(), kClaimTimeout);
  Batch start(runs_, startCtx);
  if (auto err = start.Failed()) return {false, *err};
  StartResult begun = startNext(loopCtx);
  if (begun.err) return {false, begun.err};
  if (!begun.run) return {};
  // The first stage ends here. When its commit fails, the claim is not in effect and the run is
  // still queued, so nothing was processed.
  if (auto st = start.Commit(); !st) return {false, st.error()};
  if (!begun.job) return {true, std::nullopt};
  return runStarted(loopCtx, *begun.run, *begun.job, carried);
}

Service::StartResult Service::startNext(const Context& loopCtx) {
  auto [claimCtx, cancelClaim] = core::WithTimeout(loopCtx, kClaimTimeout);
  core::Result<runs::Record> claimed = runs_.ClaimNextDue(claimCtx);
  if (!claimed) {
    if (claimed.error().Is(runs::ErrNoQueuedRuns())) return {};
    StartResult failed;
    failed.err = claimed.error();
    return failed;
  }
  StartResult out;
  out.run = std::move(*claimed);
  const runs::Record& run = *out.run;
  RunBook book(*this, loopCtx, run);

  // 3-4. The job must exist and be enabled. A load that fails only because the runner is
  // stopping is tried again on the finishing context: the job is there, and the run must end as
  // cancelled by the stop (its execution context has ended), not as failed for a missing job.
  core::Result<jobs::Record> loaded = [&] {
    bool onLoop = book.UsingLoop();
    auto job = jobs_.GetByID(book.Ctx(), run.JobID);
    if (!job && onLoop && loopCtx.Done()) job = jobs_.GetByID(book.Ctx(), run.JobID);
    return job;
  }();
  if (!loaded) {
    book.FinishEarly(runs::kStatusFailed, "job_not_found");
    return out;
  }
  if (!loaded->Enabled) {
    book.FinishEarly(runs::kStatusCancelled, "job_disabled");
    return out;
  }

  // 5.
  logEvent(book.Ctx(), events::kLevelInfo, "job_run", "run_started",
           Json{{"run_id", run.ID},
                {"job_id", run.JobID},
                {"attempt", run.Attempt},
                {"scheduled_at", run.ScheduledAt}});
  out.job = std::move(*loaded);
  return out;
}

ProcessResult Service::runStarted(const Context& loopCtx, const runs::Record& run,
                                  const jobs::Record& job, std::optional<StartedRun>* carried) {
  RunBook book(*this, loopCtx, run);

  // 6-7. The execution context ends with the loop context (runner stop) or through the registry
  // (cancel by job). Each executor applies the job's time-out itself.
  auto [execCtx, execCancel] = core::WithCancel(loopCtx);
  auto cancel = std::make_shared<core::CancelFunc>(std::move(execCancel));
  if (!markActive(run.ID, run.JobID, cancel, job.OverlapPolicy)) {
    (*cancel)();
    Batch skipped(runs_, book.Ctx());
    book.FinishEarly(runs::kStatusSkippedOverlap, "overlap_skipped");
    (void)skipped.Commit();
    return {true, std::nullopt};
  }

  // 8-9.
  runOutcome outcome = execute(execCtx, run.ID, job);
  clearActive(run.ID);
  // Before the finish is stored: whoever sees the run finished can place its stored tail.
  if (outcome.outputBytes) rememberOutputBytes(run.ID, *outcome.outputBytes);

  // 10-11. The finish and its event commit together; the event is written only with the finish.
  // When nothing follows the finish (no retry, no alert) and the worker carries a next run, the
  // next claim joins the same commit, as a savepoint of its own: its failure undoes only itself.
  // That halves the commits, and so the syncs, of a busy queue; the finish is still durable
  // before the next run executes.
  int64_t durationMS = book.ElapsedMS();
  auto storeFinish = [&](std::optional<StartResult>* next) -> core::Status {
    Batch done(runs_, book.Ctx());
    if (auto err = done.Failed()) return core::Fail(*err);
    core::Status stored = book.MarkFinished(outcome.status, outcome.exitCode, outcome.errorMsg,
                                            outcome.outputPath, outcome.outputTail, durationMS);
    if (!stored) {
      done.Abandon();
      return stored;
    }
    Json meta = book.FinishedEvent(outcome.status);
    meta["duration_ms"] = durationMS;
    meta["exit_code"] = outcome.exitCode ? Json(*outcome.exitCode) : Json(nullptr);
    meta["error_msg"] = outcome.errorMsg;
    meta["output_path"] = outcome.outputPath;
    logEvent(book.Ctx(), finishedLevel(outcome.status), "job_run", "run_finished", std::move(meta));
    if (next != nullptr) {
      Batch start(runs_, book.Ctx());
      if (!start.Failed()) {
        StartResult begun = startNext(loopCtx);
        if (begun.run && !begun.err && start.Commit()) *next = std::move(begun);
      }
    }
    return done.Commit();
  };
  bool onLoop = book.UsingLoop();
  std::optional<StartResult> next;
  bool joinNext = carried != nullptr && onLoop && !loopCtx.Done() && !retryable(outcome.status);
  core::Status stored = storeFinish(joinNext ? &next : nullptr);
  // The loop context may end while the pair commits: once more on the fresh one. A failed
  // commit took the joined claim with it, so the retry stores the finish alone.
  if (!stored) {
    next.reset();
    if ((onLoop && loopCtx.Done()) || joinNext) stored = storeFinish(nullptr);
  }
  if (!stored) return {true, stored.error()};
  if (next && next->job) *carried = StartedRun{std::move(*next->run), std::move(*next->job)};
  // A success ends the job's failure streak, which may be told as a recovery.
  if (outcome.status == runs::kStatusSuccess && notifier_ != nullptr) {
    notifier_->NotifyRunSucceeded(book.Ctx(), job, run);
  }
  if (!retryable(outcome.status)) return {true, std::nullopt};

  // 12. Retry while attempts are left.
  if (run.Attempt < job.RetryMax) {
    int64_t nextAttempt = run.Attempt + 1;
    core::Instant retryAt =
        addSaturating(clock_.Now(), computeBackoff(job.RetryBackoffSec, run.Attempt));
    auto queued = runs_.CreateQueuedWithAttempt(book.Ctx(), job.ID, retryAt, nextAttempt);
    if (!queued) {
      logger_.Error("failed to enqueue retry",
                    {{"run_id", run.ID}, {"job_id", run.JobID}, {"error", queued.error()}});
      logEvent(book.Ctx(), events::kLevelError, "job_retry", "retry_enqueue_failed",
               Json{{"run_id", run.ID},
                    {"job_id", run.JobID},
                    {"attempt", nextAttempt},
                    {"error", queued.error().Message()}});
    } else {
      logger_.Info("retry scheduled", {{"run_id", run.ID},
                                       {"job_id", run.JobID},
                                       {"attempt", nextAttempt},
                                       {"scheduled_at", core::FormatSeconds(retryAt)}});
      logEvent(book.Ctx(), events::kLevelWarn, "job_retry", "retry_scheduled",
               Json{{"run_id", run.ID},
                    {"job_id", run.JobID},
                    {"attempt", nextAttempt},
                    {"scheduled_at", core::FormatRowTime(retryAt)}});
    }
    return {true, std::nullopt};
  }

  // 13. The last failure: alert, with the run as stored (finish time, duration, tail).
  if (notifier_ == nullptr) return {true, std::nullopt};
  auto storedRun = runs_.GetByID(book.Ctx(), run.ID);
  if (!storedRun) return {true, std::nullopt};
  if (!notifier_->AdmitTerminalFailure(book.Ctx(), job, *storedRun)) return {true, std::nullopt};
  core::Status notified = notifier_->NotifyTerminalFailure(book.Ctx(), job, *storedRun);
  if (!notified) {
    logger_.Error("terminal failure alert failed",
                  {{"job_id", run.JobID}, {"run_id", run.ID}, {"error", notified.error()}});
    logEvent(
        book.Ctx(), events::kLevelError, "alerts", "terminal_failure_alert_failed",
        Json{{"job_id", run.JobID}, {"run_id", run.ID}, {"error", notified.error().Message()}});
  } else {
    logEvent(book.Ctx(), events::kLevelInfo, "alerts", "terminal_failure_alert_sent",
             Json{{"job_id", run.JobID}, {"run_id", run.ID}});
  }
  return {true, std::nullopt};
}

}  // namespace lurvik::runner
