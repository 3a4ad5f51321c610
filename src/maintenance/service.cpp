#include "maintenance/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/rowtime.h"
#include "core/syserror.h"
#include "core/text.h"

namespace lurvik::maintenance {

using core::Error;
using core::Fail;

namespace {

// Purging by an age further back than this is purging by this age: the cut-off must stay within
// what an instant can hold (about 292 years either side of 1970), and no run is this old. Without
// the clamp a huge retention would wrap around to a cut-off in the future and delete everything.
constexpr int64_t kMaxPurgeDays = 100000;  // about 274 years

// Paths of the output files named by run rows, without duplicates and without empty names.
constexpr std::string_view kNamedPath = "output_path IS NOT NULL AND output_path != ''";

// How many runs one statement of a purge deletes at most, and how many rows one read of the
// output files' walk takes.
constexpr int64_t kPurgeChunk = 100;
constexpr int64_t kPathChunk = 5000;

// The pause after each chunk of a purge or of the cap's walk. The store hands the connection to
// whoever asks first once it is free, and a loop that asks again at once would keep winning over
// the requests waiting for it: the pause lets one of them in. (The usage walk needs none: it
// spends longer on the files of each chunk than on the chunk's read.)
constexpr auto kChunkPause = std::chrono::milliseconds(1);

// One chunk of a purge: deletes at most kPurgeChunk rows matching condition and gives each
// deleted row's output path (empty when it names none). A single statement, so it needs no
// transaction of its own.
// source is the table, with the index to read it by when the planner would pick a worse one.
std::string deleteChunkSQL(std::string_view source, std::string_view condition) {
  return fmt::format(
      "DELETE FROM job_runs WHERE rowid IN (SELECT rowid FROM {} WHERE {} LIMIT {}) "
      "RETURNING COALESCE(output_path, '')",
      source, condition, kPurgeChunk);
}

// The purge by age judges a run by when it ended (or was created); its index holds exactly that,
// while the status index, which the planner prefers for the success-only form, would be walked
// past every recent success at each chunk.
constexpr std::string_view kByEnd = "job_runs INDEXED BY idx_job_runs_ended";
constexpr std::string_view kEndedBefore = "COALESCE(finished_at, created_at) < ?";
constexpr std::string_view kSuccessOnly = " AND status = 'success'";

// The keep-recent purge's condition; status is empty or kSuccessOnly.
std::string keepRecentCondition(std::string_view status) {
  // The inner list skips the keepRecent newest runs and takes all the rest (a negative LIMIT means
  // no limit in SQLite). Without the status filter it reads only the job's index by recency.
  return fmt::format(
      "job_id = ? AND rowid IN (SELECT rowid FROM job_runs WHERE job_id = ?{} "
      "ORDER BY COALESCE(started_at, scheduled_at, created_at) DESC LIMIT -1 OFFSET ?){}",
      status, status);
}

constexpr std::string_view kNamedCountSQL = "SELECT COUNT(*) FROM job_runs WHERE output_path = ?";

// The output-log cap's walk: the next chunk of rows naming a file, oldest end first.
std::string capWalkSQL() {
  return fmt::format(
      "SELECT output_path FROM job_runs WHERE {} ORDER BY COALESCE(finished_at, created_at) ASC "
      "LIMIT {} OFFSET ?",
      kNamedPath, kPathChunk);
}

// The storage usage's walk: the next chunk of distinct named paths after a given one.
std::string usageWalkSQL() {
  return fmt::format(
      "SELECT DISTINCT output_path FROM job_runs WHERE {} AND output_path > ? "
      "ORDER BY output_path LIMIT {}",
      kNamedPath, kPathChunk);
}

std::string firstText(const db::Stmt& s) { return s.Text(0); }
int64_t firstInt(const db::Stmt& s) { return s.Int64(0); }

}  // namespace

const Error& ErrOlderThanDaysMustBePositive() {
  static const Error e("older_than_days_must_be_positive");
  return e;
}
const Error& ErrJobIDRequired() {
  static const Error e("job_id_required");
  return e;
}
const Error& ErrKeepRecentMustBeNonNegative() {
  static const Error e("keep_recent_must_be_non_negative");
  return e;
}
const Error& ErrRunIDRequired() {
  static const Error e("run_id_required");
  return e;
}
const Error& ErrMaxBytesMustBePositive() {
  static const Error e("max_bytes_must_be_positive");
  return e;
}

std::vector<NamedStatementText> IndexedStatements() {
  return {
      {"purge by age", deleteChunkSQL(kByEnd, kEndedBefore)},
      {"purge of successes by age",
       deleteChunkSQL(kByEnd, std::string(kEndedBefore) + std::string(kSuccessOnly))},
      {"purge keeping the newest", deleteChunkSQL("job_runs", keepRecentCondition(""))},
      {"purge keeping the newest successes",
       deleteChunkSQL("job_runs", keepRecentCondition(kSuccessOnly))},
      {"output file still named", std::string(kNamedCountSQL)},
      {"output-log cap walk", capWalkSQL()},
      {"storage usage walk", usageWalkSQL()},
  };
}

core::OrderedJson StorageUsage::ToJson() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["db_bytes"] = DBBytes;
  j["run_output_bytes"] = RunOutputBytes;
  j["total_bytes"] = TotalBytes;
  j["retention_days"] = RetentionDays;
  j["max_log_bytes"] = MaxLogBytes;
  return j;
}

Result<PurgeResult> Service::PurgeRuns(const Context& ctx, int64_t olderThanDays,
                                       bool successOnly) {
  if (olderThanDays < 1) return Fail(ErrOlderThanDaysMustBePositive());
  int64_t days = std::min(olderThanDays, kMaxPurgeDays);
  // Calendar days in UTC are exactly 24 hours each. Stored times compare as text, so the cut-off
  // is compared in its row-time form too.
  std::string cutoff = core::FormatRowTime(clock_.Now() - std::chrono::hours(24) * days);
  // A run that never finished is judged by its creation time: a queued or running run that old is
  // stale and goes too.
  std::string condition(kEndedBefore);
  if (successOnly) condition += kSuccessOnly;
  return deleteRunsWhere(ctx, kByEnd, condition, {std::string_view(cutoff)});
}

Result<PurgeResult> Service::PurgeJobRunsKeepRecent(const Context& ctx, std::string_view jobID,
                                                    int64_t keepRecent, bool successOnly) {
  jobID = core::TrimSpace(jobID);
  if (jobID.empty()) return Fail(ErrJobIDRequired());
  if (keepRecent < 0) return Fail(ErrKeepRecentMustBeNonNegative());
  return deleteRunsWhere(ctx, "job_runs", keepRecentCondition(successOnly ? kSuccessOnly : ""),
                         {jobID, jobID, keepRecent});
}

Result<PurgeResult> Service::DeleteRunByID(const Context& ctx, std::string_view runID) {
  runID = core::TrimSpace(runID);
  if (runID.empty()) return Fail(ErrRunIDRequired());
  Result<std::vector<std::string>> paths;
  {
    auto conn = store_.Acquire(ctx);
    if (!conn) return Fail(conn.error());
    paths = conn->QueryAll(
        fmt::format("SELECT DISTINCT output_path FROM job_runs WHERE id = ? AND {}", kNamedPath),
        {runID}, firstText);
    if (!paths) return Fail(paths.error());
    auto deleted = conn->Exec("DELETE FROM job_runs WHERE id = ?", {runID});
    if (!deleted) return Fail(deleted.error());
    if (*deleted == 0) return Fail(db::ErrNotFound());
  }
  auto files = deleteOrphanedPaths(ctx, *paths);
  if (!files) return Fail(files.error());
  return PurgeResult{.DeletedRuns = 1, .DeletedOutputFiles = *files};
}

Result<PurgeResult> Service::deleteRunsWhere(const Context& ctx, std::string_view source,
                                             const std::string& condition,
                                             std::initializer_list<db::Value> args) {
  // Each chunk is one statement, so one short borrow: the connection is free between chunks and
  // no request waits behind the whole purge. The statement gives the deleted rows' paths, which
  // nothing names once the rows are gone; their files go before the next chunk.
  const std::string chunk = deleteChunkSQL(source, condition);
  PurgeResult result;
  for (;;) {
    Result<std::vector<std::string>> paths;
    {
      auto conn = store_.Acquire(ctx);
      if (!conn) return Fail(conn.error());
      paths = conn->QueryAll(chunk, args, [](const db::Stmt& s) { return s.Text(0); });
      if (!paths) return Fail(paths.error());
    }
    const auto deleted = static_cast<int64_t>(paths->size());
    result.DeletedRuns += deleted;
    std::sort(paths->begin(), paths->end());
    paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
    auto files = deleteOrphanedPaths(ctx, *paths);
    if (!files) return Fail(files.error());
    result.DeletedOutputFiles += *files;
    if (deleted < kPurgeChunk) break;
    std::this_thread::sleep_for(kChunkPause);
  }
  return result;
}

Result<int64_t> Service::deleteOrphanedPaths(const Context& ctx,
                                             const std::vector<std::string>& paths) {
  int64_t removed = 0;
  for (const std::string& raw : paths) {
    std::string path(core::TrimSpace(raw));
    if (path.empty()) continue;
    // Another run (a retry, or a row written by hand) may still name the file; it stays then.
    {
      auto conn = store_.Acquire(ctx);
      if (!conn) return Fail(conn.error());
      auto named = conn->QueryRow(kNamedCountSQL, {std::string_view(path)}, firstInt);
      if (!named) return Fail(named.error());
      if (*named > 0) continue;
    }
    // A file that vanished on its own (or was removed by a concurrent purge) is as good as
    // removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(core::SysError("remove", path, errno));
    }
    ++removed;
  }
  return removed;
}

Result<CapResult> Service::EnforceOutputLogCap(const Context& ctx, int64_t maxBytes) {
  if (maxBytes < 1) return Fail(ErrMaxBytesMustBePositive());
  auto total = runOutputBytes(ctx);
  if (!total) return Fail(total.error());
  CapResult result;
  // The rows are walked oldest end first, a chunk per borrow, so each path comes up first at
  // the earliest end of the runs naming it. A removed file's rows stop naming it, so the next
  // chunk starts after them by itself; only rows naming a blank path stay, and are skipped.
  const std::string next = capWalkSQL();
  int64_t blank = 0;
  while (*total > maxBytes) {
    Result<std::vector<std::string>> rows;
    {
      auto conn = store_.Acquire(ctx);
      if (!conn) return Fail(conn.error());
      rows = conn->QueryAll(next, {blank}, firstText);
      if (!rows) return Fail(rows.error());
    }
    if (rows->empty()) break;
    std::this_thread::sleep_for(kChunkPause);
    std::unordered_set<std::string> seen;
    for (const std::string& raw : *rows) {
      if (*total <= maxBytes) break;
      // Later rows of a path already removed were cleared with it.
      if (!seen.insert(raw).second) continue;
      std::string path(core::TrimSpace(raw));
      if (path.empty()) {
        ++blank;
        continue;
      }
      int64_t size = 0;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) size = static_cast<int64_t>(st.st_size);
      // The row is cleared even when the removal fails, so that no row names a file the cap has
      // given up on; the file itself then simply stops counting.
      (void)::unlink(path.c_str());
      auto conn = store_.Acquire(ctx);
      if (!conn) return Fail(conn.error());
      auto cleared =
          conn->Exec("UPDATE job_runs SET output_path = NULL WHERE output_path IN (?, ?)",
                     {std::string_view(raw), std::string_view(path)});
      if (!cleared) return Fail(cleared.error());
      *total -= size;
      result.FreedBytes += size;
      ++result.DeletedOutputFiles;
    }
  }
  return result;
}

Result<int64_t> Service::runOutputBytes(const Context& ctx) {
  // The distinct paths in their index's order, a chunk per borrow.
  const std::string next = usageWalkSQL();
  int64_t total = 0;
  std::string after;
  for (;;) {
    Result<std::vector<std::string>> paths;
    {
      auto conn = store_.Acquire(ctx);
      if (!conn) return Fail(conn.error());
      paths = conn->QueryAll(next, {std::string_view(after)}, firstText);
      if (!paths) return Fail(paths.error());
    }
    for (const std::string& path : *paths) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Fail(core::Wrap(fmt::format("stat output file {}", path),
                               core::SysError("stat", path, errno)));
      }
      total += static_cast<int64_t>(st.st_size);
    }
    if (static_cast<int64_t>(paths->size()) < kPathChunk) break;
    after = paths->back();
  }
  return total;
}

Result<int64_t> Service::dbSizeBytes(const Context& ctx) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto pageSize = conn->QueryRow("PRAGMA page_size", {}, firstInt);
  if (!pageSize) return Fail(pageSize.error());
  auto pageCount = conn->QueryRow("PRAGMA page_count", {}, firstInt);
  if (!pageCount) return Fail(pageCount.error());
  return *pageSize * *pageCount;
}

Result<maintenance::StorageUsage> Service::StorageUsage(const Context& ctx, int64_t retentionDays,
                                                        int64_t maxLogBytes) {
  auto dbBytes = dbSizeBytes(ctx);
  if (!dbBytes) return Fail(dbBytes.error());
  auto outputBytes = runOutputBytes(ctx);
  if (!outputBytes) return Fail(outputBytes.error());
  return maintenance::StorageUsage{.DBBytes = *dbBytes,
                                   .RunOutputBytes = *outputBytes,
                                   .TotalBytes = *dbBytes + *outputBytes,
                                   .RetentionDays = retentionDays,
                                   .MaxLogBytes = maxLogBytes};
}

Status Service::Vacuum(const Context& ctx) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->ExecScript("VACUUM");
}

}  // namespace lurvik::maintenance
