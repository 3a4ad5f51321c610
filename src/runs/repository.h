// The runs repository: queues, claims, finishes and reads runs in the job_runs table. Keeps no
// state besides the store reference. Safe to call from any thread; each call borrows the store's
// one connection (ClaimNextDue for one whole transaction), so a caller must not hold a borrowed
// Conn on the same thread. Deleting runs is the maintenance service's business, not this one's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/rowtime.h"
#include "db/store.h"
#include "runs/record.h"

namespace lurvik::runs {

// The not-found sentinel every repository shares.
using db::ErrNotFound;

// "no_queued_runs": ClaimNextDue found nothing due, or lost the run to another writer.
const core::Error& ErrNoQueuedRuns();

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
};

class Repository : public RunRepository {
 public:
  // The clock that stamps the rows and decides what is due: the wall clock, or a fixed clock
  // in tests.
  using Clock = std::function<core::Instant()>;

  // store must outlive the repository.
  explicit Repository(db::Store& store, Clock clock = core::Now)
      : store_(store), clock_(std::move(clock)) {}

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
  // Every run of the job, newest created_at first; empty when it has none.
  core::Result<std::vector<Record>> ListByJob(const core::Context& ctx, std::string_view jobID);
  // The run of the job queued last (newest created_at), or ErrNotFound.
  core::Result<Record> LatestByJob(const core::Context& ctx, std::string_view jobID);
  // LatestByJob for each of jobIDs, keyed by job id; a job without runs has no entry. The reads
  // share one borrow and one read transaction, so a listing sees one state of the table and pays
  // for one read lock instead of one per job.
  core::Result<std::unordered_map<std::string, Record>> LatestByJobs(
      const core::Context& ctx, const std::vector<std::string>& jobIDs);

 private:
  db::Store& store_;
  const Clock clock_;
};

}  // namespace lurvik::runs
