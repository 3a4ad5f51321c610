// What alerting remembers in the database, so that it holds across restarts: each job's current
// streak of terminal failures (and whether it alerted), the runs that have had their late or
// overrun alert, and the queries that find runs due for one. Also reads the alert history (the
// latest events of the "alerts" category). Keeps no state besides the store reference; every
// operation is one statement on the store's connection, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/rowtime.h"
#include "db/store.h"

namespace lurvik::alerts {

// The two kinds of alert a run has at most once each.
inline constexpr std::string_view kRunLate = "run_late";
inline constexpr std::string_view kRunOverrun = "run_overrun";

struct Streak {
  int64_t failures = 0;  // consecutive terminal failures, this one included
  bool alerted = false;  // an alert went out for one of them
};

// One event of the alert history.
struct HistoryEntry {
  std::string id;
  std::string level;
  std::string message;
  std::string createdAt;
  std::optional<std::string> metaJSON;
};

class State {
 public:
  // The most runs one look for due alerts returns; the rest wait for the next look.
  static constexpr int64_t kBatch = 100;

  // store and clock must outlive the state.
  State(db::Store& store, const core::Clock& clock) : store_(store), clock_(clock) {}

  // Counts one more terminal failure for the job and gives the streak including it.
  core::Result<Streak> RecordFailure(const core::Context& ctx, std::string_view jobID);
  // Notes that the job's current streak has alerted: true for the call that noted it first (one
  // statement, so of two failures at once only one is first).
  core::Result<bool> MarkStreakAlerted(const core::Context& ctx, std::string_view jobID);
  // Ends the job's streak (a success) and gives the streak it ended, or nullopt when there was
  // none.
  core::Result<std::optional<Streak>> EndStreak(const core::Context& ctx, std::string_view jobID);

  // Takes the run's alert of kind: true the first time, false ever after.
  core::Result<bool> TakeRunAlert(const core::Context& ctx, std::string_view runID,
                                  std::string_view kind);
  // Up to kBatch runs still queued with a scheduled time at or before dueBefore, or still
  // running with a start at or before it, whose alert of that kind has not been taken; in
  // queue order, or newest start first.
  core::Result<std::vector<std::string>> LateRuns(const core::Context& ctx,
                                                  core::Instant dueBefore);
  core::Result<std::vector<std::string>> OverrunRuns(const core::Context& ctx,
                                                     core::Instant startedBefore);

  // The latest limit events of the "alerts" category, newest first.
  core::Result<std::vector<HistoryEntry>> History(const core::Context& ctx, int64_t limit);

 private:
  db::Store& store_;
  const core::Clock& clock_;
};

// The statements LateRuns, OverrunRuns and History run, for tests that check their plans.
extern const std::string_view kLateRunsSQL;
extern const std::string_view kOverrunRunsSQL;
extern const std::string_view kHistorySQL;

}  // namespace lurvik::alerts
