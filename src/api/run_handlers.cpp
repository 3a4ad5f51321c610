// The run endpoints: a job's runs, one run, one run's captured output, and the removal of one run
// or of a job's older runs. Reads go through the jobs and runs repositories; every deletion goes
// through the maintenance service, which also removes the output files no remaining run names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "api/decode.h"
#include "api/handlers.h"
#include "core/rowtime.h"
#include "core/text.h"
#include "events/repository.h"
#include "http/query.h"
#include "jobs/repository.h"
#include "maintenance/service.h"
#include "runs/repository.h"

namespace lurvik::api {

namespace {

constexpr std::string_view kMaintenanceCategory = "maintenance";
constexpr int64_t kMaxRunsPage = 1000;
constexpr int64_t kDefaultRecentRuns = 100;
// The most output bytes one answer of a follower carries; it asks again for the rest.
constexpr int64_t kMaxOutputChunk = int64_t{1} << 20;

constexpr std::string_view kNextOffsetHeader = "Lurvik-Next-Offset";
constexpr std::string_view kRunEndedHeader = "Lurvik-Run-Ended";
// How long the output is as far as this answer knows it; left out when nothing is written yet. A
// viewer that shows only the end of a long output jumps ahead with it.
constexpr std::string_view kOutputSizeHeader = "Lurvik-Output-Size";

constexpr std::array<std::string_view, 7> kRunStatuses = {
    runs::kStatusQueued,    runs::kStatusRunning,  runs::kStatusSuccess,       runs::kStatusFailed,
    runs::kStatusCancelled, runs::kStatusTimedOut, runs::kStatusSkippedOverlap};

// Body of POST /jobs/{id}/runs/purge. Absent or null: keep none, all statuses.
struct jobRunPurgeRequest {
  std::optional<int64_t> keepRecent;
  std::optional<bool> successOnly;

  std::array<BodyMember, 2> members() {
    return {{{"keep_recent", &keepRecent}, {"success_only", &successOnly}}};
  }
};

bool isNotFound(const core::Error& e) { return e.Is(db::ErrNotFound()); }

http::Response jobNotFound() { return writeError(404, "job_not_found"); }
http::Response runNotFound() { return writeError(404, "run_not_found"); }

core::Json deletionResult(const maintenance::PurgeResult& r) {
  return core::Json{{"deleted_runs", r.DeletedRuns},
                    {"deleted_output_files", r.DeletedOutputFiles}};
}

// The wiring is the application's; a handler reached without the collaborator it needs answers
// like any other failed call instead of faulting.
const core::Error& notWired() {
  static const core::Error e("run endpoints need the runs repository and the maintenance service");
  return e;
}

// "limit" and "before" as both run listings read them. An answer is set when one is malformed.
struct pageQuery {
  std::optional<int64_t> limit;
  std::optional<std::string> before;
  std::optional<http::Response> refused;
};

pageQuery readPageQuery(const http::Request& req) {
  pageQuery q;
  if (std::optional<std::string> text = http::QueryValue(req.rawQuery, "limit")) {
    q.limit = core::ParseInt64(*text);
    if (!q.limit || *q.limit < 1 || *q.limit > kMaxRunsPage) {
      q.refused = writeError(400, "limit_must_be_between_1_and_1000");
      return q;
    }
  }
  // Stored times compare as text, so the bound is brought to the stored form first: a time with
  // an offset or trailing zeros in its fraction names the same instant.
  q.before = http::QueryValue(req.rawQuery, "before");
  if (q.before) {
    core::Result<core::Instant> at = core::ParseRowTime(*q.before);
    if (!at) {
      q.refused = writeError(400, "invalid_before");
      return q;
    }
    q.before = core::FormatRowTime(*at);
  }
  return q;
}

// Every "status" parameter, each a comma-separated list, without repeats; nullopt when one names
// no run status.
std::optional<std::vector<std::string>> readStatuses(std::string_view rawQuery) {
  std::vector<std::string> out;
  for (const std::string& list : http::QueryValues(rawQuery, "status")) {
    std::string_view rest = list;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view one = core::TrimSpace(rest.substr(0, comma));
      if (std::find(kRunStatuses.begin(), kRunStatuses.end(), one) == kRunStatuses.end()) {
        return std::nullopt;
      }
      if (std::find(out.begin(), out.end(), one) == out.end()) out.emplace_back(one);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// A non-negative decimal offset, digits only.
std::optional<int64_t> parseOffset(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return core::ParseInt64(text);
}

http::Response outputPiece(int64_t next, bool ended, std::optional<int64_t> size = std::nullopt) {
  http::Response res;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set(kNextOffsetHeader, std::to_string(next));
  res.headers.Set(kRunEndedHeader, ended ? "true" : "false");
  if (size) res.headers.Set(kOutputSizeHeader, std::to_string(*size));
  return res;
}

// The bytes of the file at path from offset on, at most kMaxOutputChunk of them, sent from the
// open file; nullopt when it is not a regular file that opens. The descriptor keeps the bytes
// readable should the file be removed while the answer goes out.
std::optional<http::Response> filePiece(const std::string& path, int64_t offset, bool ended) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const int64_t size = st.st_size;
  if (offset >= size) {
    ::close(fd);
    return outputPiece(offset, ended, size);
  }
  const int64_t length = std::min(size - offset, kMaxOutputChunk);
  http::Response res = outputPiece(offset + length, ended, size);
  res.bodyFile =
      http::FileBody::Adopt(fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
  return res;
}

// The output of an ended run from offset on. Its file, when it still reads, holds every byte at
// its place. Otherwise only the stored tail is left, and it ends where the output ended: at the
// byte count the runner remembers, or, when the runner no longer knows it (another daemon ran the
// run), at the tail's own length, which is exact whenever the output fitted in the tail.
http::Response endedPiece(const Dependencies& deps, const runs::Record& run, int64_t offset) {
  if (run.OutputPath && !run.OutputPath->empty()) {
    if (auto piece = filePiece(*run.OutputPath, offset, true)) return std::move(*piece);
  }
  const std::string tail = run.OutputTail.value_or("");
  const int64_t tailSize = static_cast<int64_t>(tail.size());
  std::optional<int64_t> total;
  if (deps.Runner != nullptr) total = deps.Runner->EndedOutputBytes(run.ID);
  const int64_t end = std::max(total.value_or(tailSize), tailSize);
  const int64_t start = end - tailSize;
  // A follower that fell behind the tail's start skips the bytes nobody kept; the answer's start
  // (the next offset less its length) shows where they end.
  const int64_t from = std::max(offset, start);
  if (from >= end) return outputPiece(offset, true, end);
  http::Response res = outputPiece(end, true, end);
  res.body = tail.substr(static_cast<size_t>(from - start));
  return res;
}

// GET /runs/{id}/output?offset=N: what the run has printed from byte N on, as far as it is
// written now.
http::Response followOutput(const Dependencies& deps, const RouteRequest& request, runs::Record run,
                            int64_t offset) {
  if (run.Status == runs::kStatusQueued) return outputPiece(offset, false);
  if (run.Status == runs::kStatusRunning) {
    std::string path = deps.Runner != nullptr ? deps.Runner->LiveOutputPath(run.ID) : "";
    if (!path.empty()) {
      if (auto piece = filePiece(path, offset, false)) return std::move(*piece);
    }
    // No file: the command has not started yet, the run is an HTTP request (its body comes at
    // the end), or the run has just ended and a success removed its file. The row tells which.
    auto again = deps.Runs->GetByID(request.context(), run.ID);
    if (!again) {
      if (isNotFound(again.error())) return runNotFound();
      return internalError(deps, "get run output failed",
                           {{"run_id", run.ID}, {"error", again.error()}});
    }
    run = std::move(*again);
    if (run.Status == runs::kStatusRunning || run.Status == runs::kStatusQueued) {
      return outputPiece(offset, false);
    }
  }
  return endedPiece(deps, run, offset);
}

}  // namespace

http::Response handleListRuns(const Dependencies& deps, const RouteRequest& request) {
  const http::Request& req = request.http;
  pageQuery page = readPageQuery(req);
  if (page.refused) return std::move(*page.refused);
  std::optional<std::vector<std::string>> statuses = readStatuses(req.rawQuery);
  if (!statuses) return writeError(400, "invalid_status");
  runs::Repository::RecentFilter filter;
  filter.statuses = std::move(*statuses);
  filter.jobID = http::QueryValue(req.rawQuery, "job_id");
  filter.before = std::move(page.before);
  filter.limit = page.limit.value_or(kDefaultRecentRuns);
  if (deps.Runs == nullptr) {
    return internalError(deps, "list recent runs failed", {{"error", notWired()}});
  }
  auto list = deps.Runs->ListRecent(request.context(), filter);
  if (!list) return internalError(deps, "list recent runs failed", {{"error", list.error()}});
  return writeJSONWith(200, [&](core::JsonWriter& w) {
    w.BeginObject().Key("runs").BeginArray();
    for (const runs::Record& run : *list) run.WriteJSON(w);
    w.EndArray().EndObject();
  });
}

http::Response handleListJobRuns(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  // Paging is optional: without "limit" and "before" the whole history is answered.
  pageQuery page = readPageQuery(request.http);
  if (page.refused) return std::move(*page.refused);
  std::optional<int64_t> limit = page.limit;
  std::optional<std::string> before = std::move(page.before);
  auto job = deps.Jobs->GetByID(request.context(), id);
  if (!job) {
    if (isNotFound(job.error())) return jobNotFound();
    return internalError(deps, "job runs lookup failed", {{"job_id", id}, {"error", job.error()}});
  }
  if (deps.Runs == nullptr) {
    return internalError(deps, "list runs failed", {{"job_id", id}, {"error", notWired()}});
  }
  auto list = deps.Runs->ListByJobPage(request.context(), job->ID, before, limit);
  if (!list)
    return internalError(deps, "list runs failed", {{"job_id", id}, {"error", list.error()}});
  return writeJSONWith(200, [&](core::JsonWriter& w) {
    w.BeginObject().Key("runs").BeginArray();
    for (const runs::Record& run : *list) run.WriteJSON(w);
    w.EndArray().EndObject();
  });
}

http::Response handlePurgeJobRuns(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  // The job is looked up before the body is read: an unknown job is 404 whatever the body.
  auto job = deps.Jobs->GetByID(request.context(), id);
  if (!job) {
    if (isNotFound(job.error())) return jobNotFound();
    return internalError(deps, "job run purge lookup failed",
                         {{"job_id", id}, {"error", job.error()}});
  }
  jobRunPurgeRequest body;
  if (!decodeJSON(request.http, body)) return writeError(400, kInvalidJSONBody);
  int64_t keepRecent = body.keepRecent.value_or(0);
  bool successOnly = body.successOnly.value_or(false);
  if (keepRecent < 0) return writeError(400, "keep_recent_must_be_non_negative");
  if (deps.Maintenance == nullptr) {
    return internalError(deps, "purge job runs failed", {{"job_id", id}, {"error", notWired()}});
  }
  auto purged =
      deps.Maintenance->PurgeJobRunsKeepRecent(request.context(), job->ID, keepRecent, successOnly);
  if (!purged) {
    return internalError(deps, "purge job runs failed",
                         {{"job_id", id}, {"error", purged.error()}});
  }
  emitEvent(request.context(), events::kLevelInfo, kMaintenanceCategory, "job_run_history_purged",
            {{"job_id", job->ID},
             {"keep_recent", keepRecent},
             {"success_only", successOnly},
             {"deleted_runs", purged->DeletedRuns},
             {"deleted_output_files", purged->DeletedOutputFiles}},
            deps);
  return writeJSON(200, deletionResult(*purged));
}

http::Response handleGetRun(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  if (deps.Runs == nullptr) {
    return internalError(deps, "get run failed", {{"run_id", id}, {"error", notWired()}});
  }
  auto run = deps.Runs->GetByID(request.context(), id);
  if (!run) {
    if (isNotFound(run.error())) return runNotFound();
    return internalError(deps, "get run failed", {{"run_id", id}, {"error", run.error()}});
  }
  return writeJSONWith(200, [&](core::JsonWriter& w) { run->WriteJSON(w); });
}

http::Response handleDeleteRun(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  if (deps.Maintenance == nullptr) {
    return internalError(deps, "delete run failed", {{"run_id", id}, {"error", notWired()}});
  }
  // The run's status plays no part: a queued or executing run is deleted like a finished one.
  auto deleted = deps.Maintenance->DeleteRunByID(request.context(), id);
  if (!deleted) {
    if (isNotFound(deleted.error())) return runNotFound();
    return internalError(deps, "delete run failed", {{"run_id", id}, {"error", deleted.error()}});
  }
  emitEvent(request.context(), events::kLevelInfo, kMaintenanceCategory, "single_run_deleted",
            {{"run_id", id},
             {"deleted_runs", deleted->DeletedRuns},
             {"deleted_output_files", deleted->DeletedOutputFiles}},
            deps);
  return writeJSON(200, deletionResult(*deleted));
}

http::Response handleGetRunOutput(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  // With "offset" the answer is a follower's piece; without it, the whole output as it stands.
  std::optional<int64_t> offset;
  if (std::optional<std::string> text = http::QueryValue(request.http.rawQuery, "offset")) {
    offset = parseOffset(*text);
    if (!offset) return writeError(400, "invalid_offset");
  }
  if (deps.Runs == nullptr) {
    return internalError(deps, "get run output failed", {{"run_id", id}, {"error", notWired()}});
  }
  auto run = deps.Runs->GetByID(request.context(), id);
  if (!run) {
    if (isNotFound(run.error())) return runNotFound();
    return internalError(deps, "get run output failed", {{"run_id", id}, {"error", run.error()}});
  }
  if (offset) return followOutput(deps, request, std::move(*run), *offset);
  http::Response res;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  // The file holds the whole output of a failed run; the row keeps only its tail. A file that is
  // gone (the output-log cap removes files) or unreadable is no error: the tail stands in. The
  // file is sent from disk as the answer goes out, so an output of any size costs no memory.
  if (run->OutputPath && !run->OutputPath->empty())
    res.bodyFile = http::FileBody::Open(*run->OutputPath);
  if (!res.bodyFile) res.body = run->OutputTail.value_or("");
  return res;
}

}  // namespace lurvik::api
