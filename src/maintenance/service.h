// The maintenance service keeps the run history and the run output files within bounds: it
// deletes runs by age, keeps only the newest runs of one job, deletes a single run, removes the
// oldest output files when their total size passes a byte cap, reports storage usage and compacts
// the database. An output file is removed only when no remaining run row names it, and a file
// removed by the cap leaves no row naming it (when the row's path equals the file's path).
//
// The service holds a reference to the shared store and nothing else; the store must outlive it.
// It is stateless and safe to call from any thread. No operation uses a transaction: each issues
// its statements one after another, borrowing the connection for one statement at a time, so
// other tasks may run in between, and an error part-way leaves what already happened in place.
// However long the history, no statement holds the connection for long: purges delete at most a
// few hundred runs per statement, and the output files' walks read their rows in chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "db/store.h"

namespace lurvik::maintenance {

using core::Context;
using core::Result;
using core::Status;

// Disk taken by the database and the run output files, with the two settings that bound them.
struct StorageUsage {
  int64_t DBBytes = 0;         // page size times page count (the WAL files are not counted)
  int64_t RunOutputBytes = 0;  // existing output files named by run rows
  int64_t TotalBytes = 0;      // DBBytes + RunOutputBytes
  int64_t RetentionDays = 0;   // as passed in
  int64_t MaxLogBytes = 0;     // as passed in

  // {"db_bytes", "run_output_bytes", "total_bytes", "retention_days", "max_log_bytes"}, in
  // that order.
  core::OrderedJson ToJson() const;
};

// What a purge or a single-run deletion removed.
struct PurgeResult {
  int64_t DeletedRuns = 0;
  // Output files that no remaining run names and that were removed, or were already gone.
  int64_t DeletedOutputFiles = 0;
};

// What one enforcement of the output-log cap removed.
struct CapResult {
  int64_t DeletedOutputFiles = 0;
  int64_t FreedBytes = 0;
};

// The validation errors, returned before any statement runs. Their texts are the codes the API
// and the event log show; compare by identity.
const core::Error& ErrOlderThanDaysMustBePositive();  // "older_than_days_must_be_positive"
const core::Error& ErrJobIDRequired();                // "job_id_required"
const core::Error& ErrKeepRecentMustBeNonNegative();  // "keep_recent_must_be_non_negative"
const core::Error& ErrRunIDRequired();                // "run_id_required"
const core::Error& ErrMaxBytesMustBePositive();       // "max_bytes_must_be_positive"

// A statement text with the name of what it does.
struct NamedStatementText {
  std::string name;
  std::string sql;
};
// The statements of the purges and of the output files' walks that must read through an index
// however long the history grows, as the service runs them.
std::vector<NamedStatementText> IndexedStatements();

class Service {
 public:
  // store and clock must outlive the service; clock places the purge cut-off.
  explicit Service(db::Store& store, const core::Clock& clock = core::SystemClock())
      : store_(store), clock_(clock) {}

  // Deletes every run whose finish time (its creation time when it never finished) is more than
  // olderThanDays whole days of 24 hours before now, only successful ones when successOnly, then
  // removes the output files of the deleted runs that no remaining run names.
  Result<PurgeResult> PurgeRuns(const Context& ctx, int64_t olderThanDays, bool successOnly);

  // Deletes the runs of jobID (only its successful runs when successOnly) except the keepRecent
  // newest, newest by start time, else scheduled time, else creation time; then removes the
  // output files no remaining run names. jobID is trimmed of white space. With successOnly, runs
  // of other statuses are neither deleted nor counted among the kept ones.
  Result<PurgeResult> PurgeJobRunsKeepRecent(const Context& ctx, std::string_view jobID,
                                             int64_t keepRecent, bool successOnly);

  // Deletes the run runID (trimmed of white space) and then its output file when no other run
  // names it. A run that does not exist gives the storage layer's ErrNotFound.
  Result<PurgeResult> DeleteRunByID(const Context& ctx, std::string_view runID);

  // When the named output files together exceed maxBytes, removes them oldest first (by the
  // earliest finish, else creation, time of the runs naming each) until the total is within the
  // cap or the list runs out, and clears output_path in the rows that named each removed file.
  Result<CapResult> EnforceOutputLogCap(const Context& ctx, int64_t maxBytes);

  // The database size, the output files' total and their sum, with the two settings values
  // passed through unchanged.
  Result<maintenance::StorageUsage> StorageUsage(const Context& ctx, int64_t retentionDays,
                                                 int64_t maxLogBytes);

  // Compacts the database with VACUUM. Holds the shared connection for as long as it runs.
  Status Vacuum(const Context& ctx);

 private:
  // Deletes the rows matching condition a chunk at a time, and after each chunk removes the
  // output files its rows named that no remaining row names. source names the table, with the
  // index to read it by when the planner's own choice is worse; args bind the condition's
  // parameters.
  Result<PurgeResult> deleteRunsWhere(const Context& ctx, std::string_view source,
                                      const std::string& condition,
                                      std::initializer_list<db::Value> args);
  // Removes each path's file when no run row names it any longer; a file already gone counts as
  // removed. Gives the number of files removed.
  Result<int64_t> deleteOrphanedPaths(const Context& ctx, const std::vector<std::string>& paths);
  // The total size of the existing output files named by run rows.
  Result<int64_t> runOutputBytes(const Context& ctx);
  // page_size * page_count.
  Result<int64_t> dbSizeBytes(const Context& ctx);

  db::Store& store_;
  const core::Clock& clock_;
};

}  // namespace lurvik::maintenance
