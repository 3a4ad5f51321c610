#include "runs/repository.h"

#include <algorithm>
#include <chrono>

#include "idgen/idgen.h"

namespace lurvik::runs {

using core::Context;
using core::Fail;
using core::Result;
using core::Status;

const core::Error& ErrNoQueuedRuns() {
  static const core::Error err("no_queued_runs");
  return err;
}

namespace {

// The fourteen columns in the order scanRun reads them.
constexpr std::string_view kSelectColumns =
    "SELECT id, job_id, scheduled_at, started_at, finished_at, status, attempt, exit_code, "
    "error_msg, output_path, output_tail, duration_ms, created_at, updated_at FROM job_runs";

const std::string kGetSQL = std::string(kSelectColumns) + " WHERE id = ?";
// One statement for every page: a NULL bound leaves out the created_at bound, and LIMIT -1 means
// no limit. Row times compare as text, so the page boundary follows the listing's own order.
const std::string kListByJobSQL = std::string(kSelectColumns) +
                                  " WHERE job_id = ?1 AND (?2 IS NULL OR created_at < ?2) "
                                  "ORDER BY created_at DESC LIMIT ?3";
const std::string kLatestByJobSQL =
    std::string(kSelectColumns) + " WHERE job_id = ? ORDER BY created_at DESC LIMIT 1";
// The same choice as kLatestByJobSQL, made for every job by one statement.
const std::string kLatestOfEachJobSQL =
    std::string(kSelectColumns) +
    " WHERE id IN (SELECT (SELECT r.id FROM job_runs r WHERE r.job_id = jobs.id "
    "ORDER BY r.created_at DESC LIMIT 1) FROM jobs)";

constexpr std::string_view kInsertSQL =
    "INSERT INTO job_runs (id, job_id, scheduled_at, status, attempt, created_at, updated_at) "
    "VALUES (?, ?, ?, 'queued', ?, ?, ?)";

constexpr std::string_view kScheduledBetweenSQL =
    "SELECT scheduled_at, attempt FROM job_runs "
    "WHERE job_id = ? AND scheduled_at >= ? AND scheduled_at <= ?";

constexpr std::string_view kExistsSQL =
    "SELECT COUNT(1) FROM job_runs WHERE job_id = ? AND scheduled_at = ?";

// Due is decided on the stored text: a run scheduled at a whole second sorts after every time
// with a fraction in that second, so it becomes due when the clock reaches the next second.
// The partial index over queued runs holds them in exactly this order, so the pick reads one
// entry; it is named because, without statistics, the planner prefers the status index and then
// sorts every queued run.
constexpr std::string_view kNextDueSQL =
    "SELECT id FROM job_runs INDEXED BY idx_job_runs_queued_due "
    "WHERE status = 'queued' AND scheduled_at <= ? "
    "ORDER BY scheduled_at ASC, created_at ASC LIMIT 1";

constexpr std::string_view kClaimSQL =
    "UPDATE job_runs SET status = 'running', started_at = ?, updated_at = ? "
    "WHERE id = ? AND status = 'queued'";

constexpr std::string_view kFinishSQL =
    "UPDATE job_runs SET status = ?, finished_at = ?, exit_code = ?, error_msg = ?, "
    "output_path = ?, output_tail = ?, duration_ms = ?, updated_at = ? WHERE id = ?";

constexpr std::string_view kRunningSQL =
    "SELECT id, started_at FROM job_runs WHERE status = 'running' "
    "ORDER BY started_at ASC, created_at ASC";

constexpr std::string_view kRunningIDsSQL = "SELECT id FROM job_runs WHERE status = 'running'";

constexpr std::string_view kFinishInterruptedSQL =
    "UPDATE job_runs SET status = 'failed', finished_at = ?, error_msg = 'run_interrupted', "
    "output_path = ?, output_tail = ?, duration_ms = ?, updated_at = ? "
    "WHERE id = ? AND status = 'running'";

Record scanRun(const db::Stmt& s) {
  Record r;
  r.ID = s.Text(0);
  r.JobID = s.Text(1);
  r.ScheduledAt = s.Text(2);
  r.StartedAt = s.OptText(3);
  r.FinishedAt = s.OptText(4);
  r.Status = s.Text(5);
  r.Attempt = s.Int64(6);
  r.ExitCode = s.OptInt64(7);
  r.ErrorMsg = s.OptText(8);
  r.OutputPath = s.OptText(9);
  r.OutputTail = s.OptText(10);
  r.DurationMS = s.OptInt64(11);
  r.CreatedAt = s.Text(12);
  r.UpdatedAt = s.Text(13);
  return r;
}

// Reads one run on a connection (or transaction) the caller already holds.
Result<Record> getOne(db::Conn& conn, std::string_view sql, std::string_view arg) {
  return conn.QueryRow(sql, {arg}, scanRun);
}

db::Value textOrNull(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::vector<NamedStatement> IndexedStatements() {
  return {{"claim", kNextDueSQL},
          {"runs page", kListByJobSQL},
          {"latest run", kLatestByJobSQL},
          {"latest run of each job", kLatestOfEachJobSQL},
          {"catch-up range", kScheduledBetweenSQL},
          {"catch-up lookup", kExistsSQL}};
}

Result<Record> Repository::CreateQueuedWithAttempt(const Context& ctx, std::string_view jobID,
                                                   core::Instant scheduledAt, int64_t attempt) {
  auto id = idgen::New("run");
  if (!id) return Fail(id.error());
  Result<Record> run = [&]() -> Result<Record> {
    auto conn = store_.Acquire(ctx);
    if (!conn) return Fail(conn.error());
    const std::string now = core::FormatRowTime(clock_.Now());
    const std::string scheduled = core::FormatRowTime(scheduledAt);
    auto n = conn->Exec(kInsertSQL, {*id, jobID, scheduled, attempt, now, now});
    if (!n) return Fail(n.error());
    return getOne(*conn, kGetSQL, *id);
  }();
  // Once the borrow has ended, so that a woken worker finds the connection free.
  if (run) due_.Notify(ClaimableAt(scheduledAt));
  return run;
}

Result<bool> Repository::ExistsByJobAndScheduledAt(const Context& ctx, std::string_view jobID,
                                                   core::Instant scheduledAt) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // The row time form is canonical, so equal texts are exactly equal instants.
  const std::string scheduled = core::FormatRowTime(scheduledAt);
  auto count =
      conn->QueryRow(kExistsSQL, {jobID, scheduled}, [](const db::Stmt& s) { return s.Int64(0); });
  if (!count) return Fail(count.error());
  return *count > 0;
}

Result<Record> Repository::ClaimNextDue(const Context& ctx) {
  // Every early return below destroys tx while its transaction is open, which rolls it back.
  auto tx = store_.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  const std::string now = core::FormatRowTime(clock_.Now());

  auto next = tx->QueryRow(kNextDueSQL, {now}, [](const db::Stmt& s) { return s.Text(0); });
  if (!next) return Fail(next.error().Is(ErrNotFound()) ? ErrNoQueuedRuns() : next.error());
  const std::string id = std::move(*next);
  // The status condition and change count guard against a writer outside this process that
  // took the run between the select and the update.
  auto n = tx->Exec(kClaimSQL, {now, now, id});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrNoQueuedRuns());
  auto run = getOne(*tx, kGetSQL, id);
  if (!run) return Fail(run.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return run;
}

Status Repository::MarkFinished(const Context& ctx, std::string_view runID, std::string_view status,
                                std::optional<int64_t> exitCode, std::string_view errorMsg,
                                std::string_view outputPath, std::string_view outputTail,
                                int64_t durationMS) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const std::string now = core::FormatRowTime(clock_.Now());
  db::Value exit = std::nullopt;
  if (exitCode) exit = *exitCode;
  auto n = conn->Exec(kFinishSQL, {status, now, exit, textOrNull(errorMsg), textOrNull(outputPath),
                                   textOrNull(outputTail), durationMS, now, runID});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrNotFound());
  return {};
}

Result<Record> Repository::GetByID(const Context& ctx, std::string_view id) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return getOne(*conn, kGetSQL, id);
}

Result<std::vector<Record>> Repository::ListByJob(const Context& ctx, std::string_view jobID) {
  return ListByJobPage(ctx, jobID, std::nullopt, std::nullopt);
}

Result<std::vector<Record>> Repository::ListByJobPage(const Context& ctx, std::string_view jobID,
                                                      std::optional<std::string_view> before,
                                                      std::optional<int64_t> limit) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  db::Value beforeArg = std::nullopt;
  if (before) beforeArg = *before;
  return conn->QueryAll(kListByJobSQL, {jobID, beforeArg, limit.value_or(-1)}, scanRun);
}

std::string Repository::RecentSQL(bool byStatus, bool byJob, bool bounded) {
  // Conditions are left out rather than written "?n IS NULL OR ...": an OR over a parameter
  // keeps SQLite from seeking the index on that column.
  std::string sql(kSelectColumns);
  std::string_view joiner = " WHERE ";
  auto add = [&](std::string_view condition) {
    sql += joiner;
    sql += condition;
    joiner = " AND ";
  };
  if (byStatus) add("status = ?1");
  if (byJob) add("job_id = ?2");
  if (bounded) add("created_at < ?3");
  sql += " ORDER BY created_at DESC LIMIT ?4";
  return sql;
}

Result<std::vector<Record>> Repository::ListRecent(const Context& ctx, const RecentFilter& filter) {
  const bool byJob = filter.jobID.has_value();
  const bool bounded = filter.before.has_value();
  db::Value job = std::nullopt;
  if (byJob) job = std::string_view(*filter.jobID);
  db::Value before = std::nullopt;
  if (bounded) before = std::string_view(*filter.before);
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  if (filter.statuses.empty()) {
    return conn->QueryAll(RecentSQL(false, byJob, bounded),
                          {std::nullopt, job, before, filter.limit}, scanRun);
  }
  const std::string sql = RecentSQL(true, byJob, bounded);
  std::vector<Record> merged;
  for (const std::string& status : filter.statuses) {
    auto rows = conn->QueryAll(sql, {std::string_view(status), job, before, filter.limit}, scanRun);
    if (!rows) return Fail(rows.error());
    for (Record& r : *rows) merged.push_back(std::move(r));
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Record& a, const Record& b) { return a.CreatedAt > b.CreatedAt; });
  if (merged.size() > static_cast<size_t>(filter.limit)) merged.resize(filter.limit);
  return merged;
}

Result<Record> Repository::LatestByJob(const Context& ctx, std::string_view jobID) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return getOne(*conn, kLatestByJobSQL, jobID);
}

Result<std::unordered_map<std::string, Record>> Repository::LatestOfEachJob(const Context& ctx) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto rows = conn->QueryAll(kLatestOfEachJobSQL, {}, scanRun);
  if (!rows) return Fail(rows.error());
  std::unordered_map<std::string, Record> latest;
  latest.reserve(rows->size());
  for (Record& r : *rows) {
    std::string jobID = r.JobID;
    latest.emplace(std::move(jobID), std::move(r));
  }
  return latest;
}

Result<std::vector<Repository::ScheduledRun>> Repository::ScheduledBetween(const Context& ctx,
                                                                           std::string_view jobID,
                                                                           core::Instant from,
                                                                           core::Instant to) {
  // A row time's text begins with its whole second, so every time from `from` to `to` sorts
  // strictly between the texts of the seconds around them, whatever its fraction; the rows read
  // are then compared as instants.
  using std::chrono::seconds;
  const std::string lo = core::FormatRowTime(std::chrono::floor<seconds>(from) - seconds(1));
  const std::string hi = core::FormatRowTime(std::chrono::floor<seconds>(to) + seconds(1));
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto rows = conn->QueryAll(kScheduledBetweenSQL, {jobID, lo, hi}, [](const db::Stmt& s) {
    return ScheduledRun{s.Text(0), {}, s.Int64(1)};
  });
  if (!rows) return Fail(rows.error());
  std::vector<ScheduledRun> out;
  out.reserve(rows->size());
  for (ScheduledRun& run : *rows) {
    auto at = core::ParseRowTime(run.text);
    if (!at || *at < from || *at > to) continue;
    run.at = *at;
    out.push_back(std::move(run));
  }
  return out;
}

Result<Repository::QueueBatch> Repository::BeginQueueBatch(const Context& ctx) {
  auto tx = store_.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  return QueueBatch(std::move(*tx), clock_, due_);
}

Status Repository::QueueBatch::Add(std::string_view jobID, core::Instant scheduledAt,
                                   int64_t attempt) {
  auto id = idgen::New("run");
  if (!id) return Fail(id.error());
  const std::string now = core::FormatRowTime(clock_.Now());
  const std::string scheduled = core::FormatRowTime(scheduledAt);
  auto n = tx_.Exec(kInsertSQL, {*id, jobID, scheduled, attempt, now, now});
  if (!n) return Fail(n.error());
  if (!earliest_ || scheduledAt < *earliest_) earliest_ = scheduledAt;
  return {};
}

Status Repository::QueueBatch::Commit() {
  if (auto st = tx_.Commit(); !st) return st;
  // The committed transaction's connection goes back to the store before a worker wakes.
  { db::Conn done = std::move(tx_); }
  if (earliest_) due_.Notify(ClaimableAt(*earliest_));
  return {};
}

Result<std::vector<std::string>> Repository::RunningIDs(const Context& ctx) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->QueryAll(kRunningIDsSQL, {}, [](const db::Stmt& s) { return s.Text(0); });
}

Result<std::vector<Record>> Repository::FinishInterrupted(const Context& ctx,
                                                          std::optional<core::Instant> lastAlive,
                                                          const InterruptedOutputFunc& outputOf) {
  auto tx = store_.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  const std::string now = core::FormatRowTime(clock_.Now());

  struct Interrupted {
    std::string id;
    std::string finishedAt;
    int64_t durationMS = 0;
  };
  std::vector<Interrupted> interrupted;
  {
    auto stmt = tx->Prepare(kRunningSQL);
    if (!stmt) return Fail(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      Interrupted run;
      run.id = stmt->Text(0);
      if (auto started = core::ParseRowTime(stmt->Text(1))) {
        // Not now: the run may have ended at any moment after the last sign of its process's
        // life, and counting the outage would overstate it.
        core::Instant finished = lastAlive && *lastAlive > *started ? *lastAlive : *started;
        run.finishedAt = core::FormatRowTime(finished);
        run.durationMS =
            std::chrono::duration_cast<std::chrono::milliseconds>(finished - *started).count();
      } else {
        run.finishedAt = lastAlive ? core::FormatRowTime(*lastAlive) : now;
      }
      interrupted.push_back(std::move(run));
    }
  }
  std::vector<Record> finished;
  for (const Interrupted& run : interrupted) {
    InterruptedOutput output = outputOf ? outputOf(run.id) : InterruptedOutput{};
    auto n =
        tx->Exec(kFinishInterruptedSQL, {run.finishedAt, textOrNull(output.path),
                                         textOrNull(output.tail), run.durationMS, now, run.id});
    if (!n) return Fail(n.error());
    auto stored = getOne(*tx, kGetSQL, run.id);
    if (!stored) return Fail(stored.error());
    finished.push_back(std::move(*stored));
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return finished;
}

}  // namespace lurvik::runs
