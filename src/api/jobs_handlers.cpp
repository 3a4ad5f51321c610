// The job endpoints: list, create, read, replace, delete, pause, resume, run now and
// cancel-running. Every change of a stored job is followed by a scheduler reload, so that the
// registrations follow the stored jobs; nothing is rolled back when a later step fails.
#include <chrono>

#include "api/handlers.h"
#include "api/job_request.h"
#include "core/rowtime.h"
#include "jobs/repository.h"
#include "runs/repository.h"

namespace lurvik::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kReloadBudget = 5s;

constexpr std::string_view kJobLifecycle = "job_lifecycle";
constexpr std::string_view kJobRun = "job_run";

http::Response jobNotFound() { return writeError(404, "job_not_found"); }

bool isNotFound(const core::Error& e) { return e.Is(db::ErrNotFound()); }

// Re-registers the enabled jobs after a change, under a budget of its own within the request's.
core::Status reloadScheduler(const core::Context& ctx, SchedulerInfo* scheduler) {
  if (scheduler == nullptr) return {};
  auto [reloadCtx, release] = core::WithTimeout(ctx, kReloadBudget);
  return scheduler->Reload(reloadCtx);
}

http::Response reloadFailed(const Dependencies& deps, std::string_view message,
                            std::string_view jobID, const core::Error& err) {
  deps.Logger.Error(message, {{"job_id", std::string(jobID)}, {"error", err}});
  return writeError(500, "scheduler_reload_failed");
}

// The job as the read endpoints show it: the record's members plus "next_run_at" (when a
// scheduler is wired) and "last_run" (when the runs repository is wired and its lookup did not
// fail), all sorted by key.
// latest is the job's latest-run lookup, or null when no runs repository is wired.
core::Json decorateWithLatest(const jobs::Record& job, const Dependencies& deps,
                              const core::Result<runs::Record>* latest) {
  core::Json out = core::Json(job.ToJson());
  if (deps.Scheduler != nullptr) {
    auto next = deps.Scheduler->NextRun(job.ID);
    out["next_run_at"] = next ? core::Json(core::FormatSeconds(*next)) : core::Json(nullptr);
  }
  if (latest != nullptr) {
    if (*latest) {
      const runs::Record& r = **latest;
      out["last_run"] = {
          {"id", r.ID},
          {"status", r.Status},
          {"finished_at", r.FinishedAt.value_or("")},
          {"exit_code", r.ExitCode ? core::Json(*r.ExitCode) : core::Json(nullptr)},
          {"duration_ms", r.DurationMS ? core::Json(*r.DurationMS) : core::Json(nullptr)},
      };
    } else if (isNotFound(latest->error())) {
      out["last_run"] = nullptr;
    }
  }
  return out;
}

core::Json decorateJobWithRuntime(const core::Context& ctx, const jobs::Record& job,
                                  const Dependencies& deps) {
  if (deps.Runs == nullptr) return decorateWithLatest(job, deps, nullptr);
  core::Result<runs::Record> latest = deps.Runs->LatestByJob(ctx, job.ID);
  return decorateWithLatest(job, deps, &latest);
}

// Decodes and validates a create or replace body; on failure *answer holds the 400 answer.
std::optional<jobs::CreateInput> readJobBody(const RouteRequest& request, http::Response* answer) {
  upsertJobRequest body;
  if (!decodeJSON(request.http, body)) {
    *answer = writeError(400, kInvalidJSONBody);
    return std::nullopt;
  }
  auto input = validateUpsertJob(body);
  if (!input) {
    *answer = writeError(400, input.error());
    return std::nullopt;
  }
  return std::move(*input);
}

// Pause and resume differ only in the flag and their texts.
struct EnableChange {
  bool enabled;
  std::string_view failed;
  std::string_view reloadFailed;
  std::string_view event;
};

http::Response setEnabled(const Dependencies& deps, const RouteRequest& request,
                          const EnableChange& change) {
  std::string id(request.Param("id"));
  auto job = deps.Jobs->SetEnabled(request.context(), id, change.enabled);
  if (!job) {
    if (isNotFound(job.error())) return jobNotFound();
    return internalError(deps, change.failed, {{"job_id", id}, {"error", job.error()}});
  }
  if (auto st = reloadScheduler(request.context(), deps.Scheduler); !st) {
    return reloadFailed(deps, change.reloadFailed, job->ID, st.error());
  }
  emitEvent(request.context(), events::kLevelInfo, kJobLifecycle, change.event,
            {{"job_id", job->ID}}, deps);
  return writeJSON(200, job->ToJson());
}

}  // namespace

http::Response handleListJobs(const Dependencies& deps, const RouteRequest& request) {
  auto list = deps.Jobs->List(request.context());
  if (!list) return internalError(deps, "list jobs failed", {{"error", list.error()}});
  // One batched lookup of the latest runs; when it fails, every job leaves "last_run" out, as a
  // failed lookup of its own would.
  std::optional<core::Result<std::unordered_map<std::string, runs::Record>>> latest;
  if (deps.Runs != nullptr) {
    std::vector<std::string> ids;
    ids.reserve(list->size());
    for (const jobs::Record& job : *list) ids.push_back(job.ID);
    latest = deps.Runs->LatestByJobs(request.context(), ids);
  }
  auto lookup = [&](const std::string& jobID) -> core::Result<runs::Record> {
    if (!*latest) return core::Fail(latest->error());
    auto it = (*latest)->find(jobID);
    if (it == (*latest)->end()) return core::Fail(runs::ErrNotFound());
    return it->second;
  };
  core::Json items = core::Json::array();
  for (const jobs::Record& job : *list) {
    if (!latest) {
      items.push_back(decorateWithLatest(job, deps, nullptr));
      continue;
    }
    core::Result<runs::Record> one = lookup(job.ID);
    items.push_back(decorateWithLatest(job, deps, &one));
  }
  return writeJSON(200, core::Json{{"jobs", std::move(items)}});
}

http::Response handleCreateJob(const Dependencies& deps, const RouteRequest& request) {
  http::Response bad;
  auto input = readJobBody(request, &bad);
  if (!input) return bad;
  auto job = deps.Jobs->Create(request.context(), *input);
  if (!job) return internalError(deps, "create job failed", {{"error", job.error()}});
  if (auto st = reloadScheduler(request.context(), deps.Scheduler); !st) {
    return reloadFailed(deps, "scheduler reload failed after create", job->ID, st.error());
  }
  emitEvent(request.context(), events::kLevelInfo, kJobLifecycle, "job_created",
            {{"job_id", job->ID}, {"name", job->Name}, {"type", job->Type}}, deps);
  return writeJSON(201, job->ToJson());
}

http::Response handleGetJob(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  auto job = deps.Jobs->GetByID(request.context(), id);
  if (!job) {
    if (isNotFound(job.error())) return jobNotFound();
    return internalError(deps, "get job failed", {{"job_id", id}, {"error", job.error()}});
  }
  return writeJSON(200, decorateJobWithRuntime(request.context(), *job, deps));
}

http::Response handleReplaceJob(const Dependencies& deps, const RouteRequest& request) {
  // The body is checked before the job is looked up: a bad body for an unknown job is a 400.
  http::Response bad;
  auto input = readJobBody(request, &bad);
  if (!input) return bad;
  std::string id(request.Param("id"));
  auto job = deps.Jobs->Update(request.context(), id, *input);
  if (!job) {
    if (isNotFound(job.error())) return jobNotFound();
    return internalError(deps, "update job failed", {{"job_id", id}, {"error", job.error()}});
  }
  if (auto st = reloadScheduler(request.context(), deps.Scheduler); !st) {
    return reloadFailed(deps, "scheduler reload failed after update", job->ID, st.error());
  }
  emitEvent(request.context(), events::kLevelInfo, kJobLifecycle, "job_updated",
            {{"job_id", job->ID}}, deps);
  return writeJSON(200, job->ToJson());
}

http::Response handlePauseJob(const Dependencies& deps, const RouteRequest& request) {
  return setEnabled(
      deps, request,
      {false, "pause job failed", "scheduler reload failed after pause", "job_paused"});
}

http::Response handleResumeJob(const Dependencies& deps, const RouteRequest& request) {
  return setEnabled(
      deps, request,
      {true, "resume job failed", "scheduler reload failed after resume", "job_resumed"});
}

http::Response handleDeleteJob(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  if (auto st = deps.Jobs->Delete(request.context(), id); !st) {
    if (isNotFound(st.error())) return jobNotFound();
    return internalError(deps, "delete job failed", {{"job_id", id}, {"error", st.error()}});
  }
  if (auto st = reloadScheduler(request.context(), deps.Scheduler); !st) {
    return reloadFailed(deps, "scheduler reload failed after delete", id, st.error());
  }
  emitEvent(request.context(), events::kLevelWarn, kJobLifecycle, "job_deleted", {{"job_id", id}},
            deps);
  http::Response res;
  res.status = 204;
  return res;
}

http::Response handleRunJobNow(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  auto job = deps.Jobs->GetByID(request.context(), id);
  if (!job) {
    if (isNotFound(job.error())) return jobNotFound();
    return internalError(deps, "manual run lookup failed",
                         {{"job_id", id}, {"error", job.error()}});
  }
  if (deps.Runs == nullptr) {
    return internalError(deps, "manual run enqueue failed",
                         {{"job_id", id}, {"error", "no runs repository"}});
  }
  auto run = deps.Runs->CreateQueuedWithAttempt(request.context(), job->ID, core::Now(), 0);
  if (!run) {
    return internalError(deps, "manual run enqueue failed",
                         {{"job_id", id}, {"error", run.error()}});
  }
  emitEvent(request.context(), events::kLevelInfo, kJobRun, "manual_run_enqueued",
            {{"job_id", job->ID}, {"run_id", run->ID}}, deps);
  return writeJSON(202, core::Json{{"run_id", run->ID}, {"status", run->Status}});
}

http::Response handleCancelRunningJob(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  auto job = deps.Jobs->GetByID(request.context(), id);
  if (!job) {
    if (isNotFound(job.error())) return jobNotFound();
    return internalError(deps, "cancel running job lookup failed",
                         {{"job_id", id}, {"error", job.error()}});
  }
  if (deps.Runner == nullptr) return writeError(503, "runner_unavailable");
  int64_t cancelled = deps.Runner->CancelRunningByJob(job->ID);
  emitEvent(request.context(), events::kLevelWarn, kJobRun, "cancel_running_requested",
            {{"job_id", job->ID}, {"cancelled_runs", cancelled}}, deps);
  return writeJSON(200, core::Json{{"cancelled_runs", cancelled}});
}

}  // namespace lurvik::api
