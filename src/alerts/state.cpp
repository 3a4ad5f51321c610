#include "alerts/state.h"

namespace lurvik::alerts {

using core::Context;
using core::Fail;

// Both read a partial range of an index on job_runs (the queue's own index for queued runs, the
// status-and-start index for running ones) and look each run up in alert_run_marks by its key:
// the cost follows the runs that are late or hung now, never the size of the history. The index
// is named: on a small or unanalysed table the planner may take the status index for queued
// runs too, which then sorts; named, the statement fails to prepare rather than scan if the
// index ever goes.
const std::string_view kLateRunsSQL =
    "SELECT r.id FROM job_runs r INDEXED BY idx_job_runs_queued_due "
    "WHERE r.status = 'queued' AND r.scheduled_at <= ? "
    "AND NOT EXISTS (SELECT 1 FROM alert_run_marks m WHERE m.run_id = r.id AND m.kind = ?) "
    "ORDER BY r.scheduled_at, r.created_at LIMIT ?";
const std::string_view kOverrunRunsSQL =
    "SELECT r.id FROM job_runs r INDEXED BY idx_job_runs_status_started_desc "
    "WHERE r.status = 'running' AND r.started_at <= ? "
    "AND NOT EXISTS (SELECT 1 FROM alert_run_marks m WHERE m.run_id = r.id AND m.kind = ?) "
    "ORDER BY r.started_at DESC LIMIT ?";

// Read through idx_events_category_created, newest first, without a sort.
const std::string_view kHistorySQL =
    "SELECT id, level, message, created_at, meta_json FROM events WHERE category = 'alerts' "
    "ORDER BY created_at DESC LIMIT ?";

namespace {

constexpr std::string_view kRecordFailureSQL =
    "INSERT INTO alert_streaks (job_id, failures, alerted, updated_at) VALUES (?, 1, 0, ?) "
    "ON CONFLICT(job_id) DO UPDATE SET failures = failures + 1, updated_at = excluded.updated_at "
    "RETURNING failures, alerted";
constexpr std::string_view kMarkAlertedSQL =
    "UPDATE alert_streaks SET alerted = 1, updated_at = ? WHERE job_id = ? AND alerted = 0";
constexpr std::string_view kEndStreakSQL =
    "DELETE FROM alert_streaks WHERE job_id = ? RETURNING failures, alerted";
constexpr std::string_view kTakeSQL =
    "INSERT INTO alert_run_marks (run_id, kind, created_at) VALUES (?, ?, ?) "
    "ON CONFLICT DO NOTHING";

Streak scanStreak(const db::Stmt& s) { return Streak{s.Int64(0), s.Int64(1) != 0}; }

}  // namespace

core::Result<Streak> State::RecordFailure(const Context& ctx, std::string_view jobID) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const std::string now = core::FormatRowTime(clock_.Now());
  return conn->QueryRow(kRecordFailureSQL, {jobID, now}, scanStreak);
}

core::Result<bool> State::MarkStreakAlerted(const Context& ctx, std::string_view jobID) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const std::string now = core::FormatRowTime(clock_.Now());
  auto n = conn->Exec(kMarkAlertedSQL, {now, jobID});
  if (!n) return Fail(n.error());
  return *n == 1;
}

core::Result<std::optional<Streak>> State::EndStreak(const Context& ctx, std::string_view jobID) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto rows = conn->QueryAll(kEndStreakSQL, {jobID}, scanStreak);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Streak>();
  return std::optional<Streak>(rows->front());
}

core::Result<bool> State::TakeRunAlert(const Context& ctx, std::string_view runID,
                                       std::string_view kind) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const std::string now = core::FormatRowTime(clock_.Now());
  auto n = conn->Exec(kTakeSQL, {runID, kind, now});
  if (!n) return Fail(n.error());
  return *n == 1;
}

namespace {

core::Result<std::vector<std::string>> dueRuns(db::Store& store, const Context& ctx,
                                               std::string_view sql, core::Instant before,
                                               std::string_view kind) {
  auto conn = store.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const std::string bound = core::FormatRowTime(before);
  return conn->QueryAll(sql, {bound, kind, State::kBatch},
                        [](const db::Stmt& s) { return s.Text(0); });
}

}  // namespace

core::Result<std::vector<std::string>> State::LateRuns(const Context& ctx,
                                                       core::Instant dueBefore) {
  return dueRuns(store_, ctx, kLateRunsSQL, dueBefore, kRunLate);
}

core::Result<std::vector<std::string>> State::OverrunRuns(const Context& ctx,
                                                          core::Instant startedBefore) {
  return dueRuns(store_, ctx, kOverrunRunsSQL, startedBefore, kRunOverrun);
}

core::Result<std::vector<HistoryEntry>> State::History(const Context& ctx, int64_t limit) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->QueryAll(kHistorySQL, {limit}, [](const db::Stmt& s) {
    return HistoryEntry{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.OptText(4)};
  });
}

}  // namespace lurvik::alerts
