// The run endpoints: a job's runs, one run, one run's captured output, and the removal of one run
// or of a job's older runs. Reads go through the jobs and runs repositories; every deletion goes
// through the maintenance service, which also removes the output files no remaining run names.
#include <array>
#include <optional>
#include <string>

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

}  // namespace

http::Response handleListJobRuns(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  // Paging is optional: without "limit" and "before" the whole history is answered.
  std::optional<std::string> limitText = http::QueryValue(request.http.rawQuery, "limit");
  std::optional<int64_t> limit;
  if (limitText) {
    limit = core::ParseInt64(*limitText);
    if (!limit || *limit < 1 || *limit > kMaxRunsPage) {
      return writeError(400, "limit_must_be_between_1_and_1000");
    }
  }
  // Stored times compare as text, so the bound is brought to the stored form first: a time with
  // an offset or trailing zeros in its fraction names the same instant.
  std::optional<std::string> before = http::QueryValue(request.http.rawQuery, "before");
  if (before) {
    core::Result<core::Instant> at = core::ParseRowTime(*before);
    if (!at) return writeError(400, "invalid_before");
    before = core::FormatRowTime(*at);
  }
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
  if (deps.Runs == nullptr) {
    return internalError(deps, "get run output failed", {{"run_id", id}, {"error", notWired()}});
  }
  auto run = deps.Runs->GetByID(request.context(), id);
  if (!run) {
    if (isNotFound(run.error())) return runNotFound();
    return internalError(deps, "get run output failed", {{"run_id", id}, {"error", run.error()}});
  }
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
