// The runs repository: queues, claims, finishes and reads runs in the job_runs table. Keeps no
// state besides the store reference and the signal that wakes idle workers. Safe to call from any
// thread; each call borrows the store's one connection (ClaimNextDue for one whole transaction),
// joining the caller's own borrow when it holds one. Deleting runs is the maintenance service's
// business, not this one's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/rowtime.h"
#include "db/store.h"
#include "runs/due_signal.h"
#include "runs/record.h"

namespace lurvik::runs {

// The not-found sentinel every repository shares.
using db::ErrNotFound;

// "no_queued_runs": ClaimNextDue found nothing due, or lost the run to another writer.
const core::Error& ErrNoQueuedRuns();

// A statement text with the name of what it does.
struct NamedStatement {
  std::string_view name;
  std::string_view sql;
};
// The statements that must read through an index however long the history grows (the claim,
// the runs pages, the latest runs and the catch-up's lookups), as the repository runs them.
std::vector<NamedStatement> IndexedStatements();

// What the runner, the scheduler's enqueue callback and the start-up catch-up need from the run
// queue. Implemented by Repository; service tests may implement it with a fake.
class RunRepository {
 public:
  virtual ~RunRepository() = default;
  // Inserts a queued run of jobID due at scheduledAt (stored as a row time in UTC) and returns
  // the stored row. A jobID naming no job fails with SQLite's foreign-key error.
  virtual core::Result<Record> CreateQueuedWithAttempt(const core::Context& ctx,
                                                       std::string_view jobID,
                                                       core::Instant scheduledAt,
                                                       int64_t attempt) = 0;
  // Whether a run of jobID is stored with exactly this scheduled instant.
  virtual core::Result<bool> ExistsByJobAndScheduledAt(const core::Context& ctx,
                                                       std::string_view jobID,
                                                       core::Instant scheduledAt) = 0;
  // Claims the earliest due queued run (scheduled_at <= now as text, then oldest created_at) in
  // one transaction and returns it as running with started_at = now; ErrNoQueuedRuns when none.
  virtual core::Result<Record> ClaimNextDue(const core::Context& ctx) = 0;
  // Stores a terminal status and results with finished_at = now, whatever the current status.
  // Empty texts and an absent exit code are stored as NULL; durationMS is always stored.
  // ErrNotFound when no such run.
  virtual core::Status MarkFinished(const core::Context& ctx, std::string_view runID,
                                    std::string_view status, std::optional<int64_t> exitCode,
                                    std::string_view errorMsg, std::string_view outputPath,
                                    std::string_view outputTail, int64_t durationMS) = 0;
  // The run, or ErrNotFound.
  virtual core::Result<Record> GetByID(const core::Context& ctx, std::string_view id) = 0;
  // Where idle workers learn that a run queued through this repository has become claimable;
  // null when the repository tells nobody (workers then find runs by polling alone).
  virtual DueSignal* Due() { return nullptr; }
  // Begins a transaction on the store this repository writes to. Until the returned borrow
  // commits or ends, the calls this thread makes on repositories sharing that store join it, so
  // they commit once. nullopt when there is no store behind the repository (a test's fake): the
  // calls then commit one by one.
  virtual std::optional<core::Result<db::Conn>> BeginBatch(const core::Context&) {
    return std::nullopt;
  }
};

class Repository : public RunRepository {
 public:
  // store and clock must outlive the repository; clock stamps the rows and decides what is due.
  explicit Repository(db::Store& store, const core::Clock& clock = core::SystemClock())
      : store_(store), clock_(clock), due_(clock_) {}

  core::Result<Record> CreateQueuedWithAttempt(const core::Context& ctx, std::string_view jobID,
                                               core::Instant scheduledAt, int64_t attempt) override;
  core::Result<bool> ExistsByJobAndScheduledAt(const core::Context& ctx, std::string_view jobID,
                                               core::Instant scheduledAt) override;
  core::Result<Record> ClaimNextDue(const core::Context& ctx) override;
  core::Status MarkFinished(const core::Context& ctx, std::string_view runID,
                            std::string_view status, std::optional<int64_t> exitCode,
                            std::string_view errorMsg, std::string_view outputPath,
                            std::string_view outputTail, int64_t durationMS) override;
  core::Result<Record> GetByID(const core::Context& ctx, std::string_view id) override;
  // Notified after every insert with the instant the new run becomes claimable.
  DueSignal* Due() override { return &due_; }
  std::optional<core::Result<db::Conn>> BeginBatch(const core::Context& ctx) override {
    return store_.BeginTx(ctx);
  }
  // Every run of the job, newest created_at first; empty when it has none.
  core::Result<std::vector<Record>> ListByJob(const core::Context& ctx, std::string_view jobID);
  // One page of ListByJob: the runs created strictly before `before` (a stored created_at text;
  // no bound when absent), at most `limit` of them (no bound when absent), newest first.
  core::Result<std::vector<Record>> ListByJobPage(const core::Context& ctx, std::string_view jobID,
                                                  std::optional<std::string_view> before,
                                                  std::optional<int64_t> limit);
  // Which runs ListRecent gives. Empty statuses means every status; no jobID means every job.
  struct RecentFilter {
    std::vector<std::string> statuses;
    std::optional<std::string> jobID;
    std::optional<std::string> before;  // a stored created_at text: only runs created before it
    int64_t limit = 100;
  };
  // The newest runs of every job (or of filter.jobID), created strictly before filter.before,
  // newest created_at first, at most filter.limit of them. Each status is read through its own
  // walk of a (status, created_at) index and the walks are merged, so the cost follows the page
  // size and not the history's.
  core::Result<std::vector<Record>> ListRecent(const core::Context& ctx,
                                               const RecentFilter& filter);
  // The statement ListRecent runs for one status (or for all when byStatus is false); its
  // parameters are ?1 status, ?2 job id, ?3 before and ?4 limit. For tests of its query plan.
  static std::string RecentSQL(bool byStatus, bool byJob, bool bounded);

  // The run of the job queued last (newest created_at), or ErrNotFound.
  core::Result<Record> LatestByJob(const core::Context& ctx, std::string_view jobID);
  // LatestByJob for every stored job, keyed by job id, read by one statement; a job without runs
  // has no entry.
  core::Result<std::unordered_map<std::string, Record>> LatestOfEachJob(const core::Context& ctx);

  // A stored run's scheduled time: its row text, the instant it reads as, and the run's attempt.
  struct ScheduledRun {
    std::string text;
    core::Instant at;
    int64_t attempt = 0;
  };
  // The runs of jobID scheduled from `from` to `to`, both included, compared as instants (row
  // texts with and without a fraction in one second sort otherwise), in no particular order. One
  // statement, whatever the width of the range; a row whose time does not read is left out.
  core::Result<std::vector<ScheduledRun>> ScheduledBetween(const core::Context& ctx,
                                                           std::string_view jobID,
                                                           core::Instant from, core::Instant to);

  // Queues many runs in one transaction. The batch holds the store's connection for as long as it
  // lives, so its owner drops it before any other storage call; dropping it uncommitted rolls
  // every insert back. For one thread.
  class QueueBatch {
   public:
    // Inserts a queued run as CreateQueuedWithAttempt does, without reading the row back.
    core::Status Add(std::string_view jobID, core::Instant scheduledAt, int64_t attempt);
    // Commits, ends the borrow and then wakes a waiting worker when a run it queued is due.
    core::Status Commit();

   private:
    friend class Repository;
    QueueBatch(db::Conn tx, const core::Clock& clock, DueSignal& due)
        : tx_(std::move(tx)), clock_(clock), due_(due) {}
    db::Conn tx_;
    const core::Clock& clock_;
    DueSignal& due_;
    std::optional<core::Instant> earliest_;  // the earliest scheduled time added
  };
  // Begins a batch; the repository must outlive it.
  core::Result<QueueBatch> BeginQueueBatch(const core::Context& ctx);

  // The ids of the runs that are "running", in no particular order.
  core::Result<std::vector<std::string>> RunningIDs(const core::Context& ctx);

  // What an interrupted run names as its output: the output file's path and its last bytes; both
  // empty when the run left no file.
  struct InterruptedOutput {
    std::string path;
    std::string tail;
  };
  using InterruptedOutputFunc = std::function<InterruptedOutput(std::string_view runID)>;

  // Finishes every run still "running" as "failed" with error "run_interrupted", in one
  // transaction, and returns the finished runs as stored, oldest start first. A run's finish
  // time is lastAlive (the last moment the process that ran it was known to be alive) when that
  // is later than its start, else its start; its duration runs from start to finish. A run whose
  // start is unreadable finishes at lastAlive, else now, with a duration of 0. outputOf, when
  // set, is asked for each run's output (while the transaction is open; it must not use the
  // store). Only safe while no worker of any process can own a running run: at start, under the
  // database's instance lock, before the runner starts.
  core::Result<std::vector<Record>> FinishInterrupted(
      const core::Context& ctx, std::optional<core::Instant> lastAlive,
      const InterruptedOutputFunc& outputOf = nullptr);

 private:
  db::Store& store_;
  const core::Clock& clock_;
  DueSignal due_;
};

}  // namespace lurvik::runs
