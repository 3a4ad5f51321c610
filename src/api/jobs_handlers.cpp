// The job endpoints: list, create, read, replace, delete, pause, resume, run now and
// cancel-running. Every change of a stored job is followed by a reload of that job's scheduler
// registration, so that the registrations follow the stored jobs; nothing is rolled back when a
// later step fails.
#include <chrono>
#include <random>

#include "api/handlers.h"
#include "api/job_request.h"
#include "api/listing_cache.h"
#include "core/rowtime.h"
#include "core/text.h"
#include "http/query.h"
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

// Re-registers the changed job after a change, under a budget of its own within the request's.
core::Status reloadScheduler(const core::Context& ctx, SchedulerInfo* scheduler,
                             std::string_view jobID) {
  if (scheduler == nullptr) return {};
  auto [reloadCtx, release] = core::WithTimeout(ctx, kReloadBudget);
  return scheduler->ReloadJob(reloadCtx, jobID);
}

http::Response reloadFailed(const Dependencies& deps, std::string_view message,
                            std::string_view jobID, const core::Error& err) {
  deps.Logger.Error(message, {{"job_id", std::string(jobID)}, {"error", err}});
  return writeError(500, "scheduler_reload_failed");
}

// The job as the read endpoints show it: the record's members plus "next_run_at" (when a
// scheduler is wired) and "last_run" (when the runs repository is wired and its lookup did not
// fail), all in ascending key order.
// next is the job's next activation, or null when no scheduler is wired; latest is the job's
// latest-run lookup, or null when no runs repository is wired.
void writeDecorated(core::JsonWriter& w, const jobs::Record& job,
                    const std::optional<core::Instant>* next,
                    const core::Result<runs::Record>* latest) {
  w.BeginObject()
      .Member("created_at", job.CreatedAt)
      .Member("enabled", job.Enabled)
      .Member("id", job.ID);
  if (latest != nullptr) {
    if (*latest) {
      const runs::Record& r = **latest;
      w.Key("last_run").BeginObject().Key("duration_ms");
      r.DurationMS ? w.Int(*r.DurationMS) : w.Null();
      w.Key("exit_code");
      r.ExitCode ? w.Int(*r.ExitCode) : w.Null();
      w.Member("finished_at", r.FinishedAt ? std::string_view(*r.FinishedAt) : "")
          .Member("id", r.ID)
          .Member("status", r.Status)
          .EndObject();
    } else if (isNotFound(latest->error())) {
      w.Key("last_run").Null();
    }
  }
  w.Member("name", job.Name);
  if (next != nullptr) {
    w.Key("next_run_at");
    *next ? w.String(core::FormatSeconds(**next)) : w.Null();
  }
  w.Member("overlap_policy", job.OverlapPolicy)
      .Member("payload_json", job.PayloadJSON)
      .Member("retry_backoff_sec", job.RetryBackoffSec)
      .Member("retry_max", job.RetryMax)
      .Member("schedule", job.Schedule)
      .Member("timeout_sec", job.TimeoutSec)
      .Member("timezone", job.Timezone)
      .Member("type", job.Type)
      .Member("updated_at", job.UpdatedAt)
      .EndObject();
}

// The decorated job of one read: its next activation and its latest run looked up on their own.
void writeDecoratedJob(core::JsonWriter& w, const core::Context& ctx, const jobs::Record& job,
                       const Dependencies& deps) {
  std::optional<std::optional<core::Instant>> next;
  if (deps.Scheduler != nullptr) next = deps.Scheduler->NextRun(job.ID);
  std::optional<core::Result<runs::Record>> latest;
  if (deps.Runs != nullptr) latest = deps.Runs->LatestByJob(ctx, job.ID);
  writeDecorated(w, job, next ? &*next : nullptr, latest ? &*latest : nullptr);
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
  if (auto st = reloadScheduler(request.context(), deps.Scheduler, job->ID); !st) {
    return reloadFailed(deps, change.reloadFailed, job->ID, st.error());
  }
  emitEvent(request.context(), events::kLevelInfo, kJobLifecycle, change.event,
            {{"job_id", job->ID}}, deps);
  return writeJSONWith(200, [&](core::JsonWriter& w) { job->WriteJSON(w); });
}

}  // namespace

namespace {

std::vector<std::string_view> viewsOf(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

// ASCII letters in lower case, every other byte as it is.
std::string foldCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// FNV-1a, for the parts of an entity tag that are too long to spell out.
uint64_t fnv1a(std::string_view data, uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Drawn once per process.
uint64_t processNonce() {
  static const uint64_t nonce = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return nonce;
}

std::string listingTag(const db::ContentVersion& version,
                       const std::vector<std::optional<core::Instant>>& next) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const auto& n : next) {
    const int64_t v = n ? n->time_since_epoch().count() : INT64_MIN;
    h = fnv1a(std::string_view(reinterpret_cast<const char*>(&v), sizeof v), h);
  }
  return fmt::format("\"{:x}-{:x}-{:x}-{:x}\"", processNonce(), version.commits,
                     static_cast<uint64_t>(version.dataVersion), h);
}

// The listing's answer, made from the stored jobs, their latest runs and next activations. The
// latest runs come from one statement and the next activations from one look at the scheduler,
// instead of two lookups per job. When the runs lookup fails, every job leaves "last_run" out, as
// a failed lookup of its own would, and the answer is not worth keeping (*keep is false). The
// content version and the data are read in one borrow; the scheduler is asked once that borrow
// has ended, since its reload holds its lock while it waits for the connection.
core::Result<ListingCache::Answer> readListing(const Dependencies& deps, const core::Context& ctx,
                                               bool* keep) {
  ListingCache::Answer a;
  core::Result<std::vector<jobs::Record>> list = core::Fail(db::ErrNotFound());
  std::optional<core::Result<std::unordered_map<std::string, runs::Record>>> latest;
  {
    std::optional<db::Conn> borrow;
    if (deps.Store != nullptr) {
      auto conn = deps.Store->Acquire(ctx);
      if (!conn) return core::Fail(conn.error());
      auto version = conn->Version();
      if (!version) return core::Fail(version.error());
      a.version = *version;
      borrow.emplace(std::move(*conn));
    }
    list = deps.Jobs->List(ctx);
    if (!list) return core::Fail(list.error());
    if (deps.Runs != nullptr) latest = deps.Runs->LatestOfEachJob(ctx);
  }
  a.ids.reserve(list->size());
  for (const jobs::Record& job : *list) a.ids.push_back(job.ID);
  *keep = !latest || latest->has_value();
  if (deps.Scheduler != nullptr) {
    a.generation = deps.Scheduler->Generation();
    a.next = deps.Scheduler->NextRuns(viewsOf(a.ids));
  }
  a.items.reserve(list->size());
  // Sized once: growing a body of megabytes by doubling copies it over and over and touches
  // fresh pages each time. A job's fixed members and its latest run take about 400 bytes; its
  // payload is written as a string, where escapes can double it.
  size_t estimate = 16;
  for (const jobs::Record& job : *list) {
    estimate += 400 + job.Name.size() + job.Schedule.size() + 2 * job.PayloadJSON.size();
  }
  a.body.reserve(estimate);
  core::JsonWriter w(a.body);
  w.BeginObject().Key("jobs").BeginArray();
  for (size_t i = 0; i < list->size(); ++i) {
    const jobs::Record& job = (*list)[i];
    const std::optional<core::Instant>* nextRun = deps.Scheduler != nullptr ? &a.next[i] : nullptr;
    // The writer puts the comma before an element.
    const size_t begin = a.body.size() + (i > 0 ? 1 : 0);
    if (!latest) {
      writeDecorated(w, job, nextRun, nullptr);
    } else {
      core::Result<runs::Record> one = core::Fail(runs::ErrNotFound());
      if (!*latest) {
        one = core::Fail(latest->error());
      } else if (auto it = (*latest)->find(job.ID); it != (*latest)->end()) {
        one = std::move(it->second);
      }
      writeDecorated(w, job, nextRun, &one);
    }
    a.items.push_back({begin, a.body.size(), foldCase(job.Name), job.Enabled});
  }
  w.EndArray().EndObject();
  a.body.push_back('\n');
  a.etag = listingTag(a.version, a.next);
  return a;
}

// Whether the kept answer's next activations are still the scheduler's: at once when the
// scheduler's generation has not moved, else by asking for them again.
bool nextStillHolds(const SchedulerInfo& scheduler, const ListingCache::Answer& kept) {
  if (kept.generation && scheduler.Generation() == kept.generation) return true;
  return scheduler.NextRuns(viewsOf(kept.ids)) == kept.next;
}

// The database's content version, read in a borrow of its own.
core::Result<db::ContentVersion> contentVersion(db::Store& store, const core::Context& ctx) {
  auto conn = store.Acquire(ctx);
  if (!conn) return core::Fail(conn.error());
  return conn->Version();
}

// The listing's optional filters and page. Present when the request names any of them.
struct ListingQuery {
  std::string foldedQ;          // "q", folded; empty matches every name
  std::optional<bool> enabled;  // "state": active (true) or paused (false)
  int64_t limit = -1;           // "limit"; -1 for no limit
  int64_t offset = 0;           // "offset"
  // The parameters as understood, for the page's entity tag.
  std::string Canonical() const {
    return fmt::format("{}|{}|{}|{}", foldedQ, enabled ? (*enabled ? "active" : "paused") : "",
                       limit, offset);
  }
};

constexpr int64_t kMaxJobsPage = 1000;

// nullopt when the request names no parameter of the listing; on a bad value *answer holds the
// 400 answer and the result is nullopt too.
std::optional<ListingQuery> readListingQuery(const RouteRequest& request, http::Response* answer) {
  const std::string_view raw = request.http.rawQuery;
  auto q = http::QueryValue(raw, "q");
  auto state = http::QueryValue(raw, "state");
  auto limit = http::QueryValue(raw, "limit");
  auto offset = http::QueryValue(raw, "offset");
  if (!q && !state && !limit && !offset) return std::nullopt;
  ListingQuery out;
  if (q) out.foldedQ = foldCase(core::TrimSpace(*q));
  if (state) {
    if (*state == "active") {
      out.enabled = true;
    } else if (*state == "paused") {
      out.enabled = false;
    } else {
      *answer = writeError(400, "state_must_be_active_or_paused");
      return std::nullopt;
    }
  }
  if (limit) {
    auto n = core::ParseInt64(*limit);
    if (!n || *n < 1 || *n > kMaxJobsPage) {
      *answer = writeError(400, "limit_must_be_between_1_and_1000");
      return std::nullopt;
    }
    out.limit = *n;
  }
  if (offset) {
    auto n = core::ParseInt64(*offset);
    if (!n || *n < 0) {
      *answer = writeError(400, "offset_must_be_non_negative");
      return std::nullopt;
    }
    out.offset = *n;
  }
  return out;
}

// The page of the answer's jobs that match query: {"jobs":[...],"total":N}, total counting
// every match.
std::string pageOf(const ListingCache::Answer& a, const ListingQuery& query) {
  std::string body = "{\"jobs\":[";
  int64_t total = 0;
  int64_t written = 0;
  for (const ListingCache::Answer::Item& item : a.items) {
    if (query.enabled && item.enabled != *query.enabled) continue;
    if (!query.foldedQ.empty() && item.foldedName.find(query.foldedQ) == std::string::npos) {
      continue;
    }
    const int64_t index = total++;
    if (index < query.offset || (query.limit >= 0 && written >= query.limit)) continue;
    if (written++ > 0) body.push_back(',');
    body.append(a.body, item.begin, item.end - item.begin);
  }
  body += fmt::format("],\"total\":{}}}\n", total);
  return body;
}

// Whether an If-None-Match value names tag (or is "*"). Weak tags compare by their opaque part.
bool tagMatches(std::string_view ifNoneMatch, std::string_view tag) {
  while (!ifNoneMatch.empty()) {
    size_t comma = ifNoneMatch.find(',');
    std::string_view one = core::TrimSpace(ifNoneMatch.substr(0, comma));
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == tag) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

// The answer to a listing request from a made answer: the plain body or the asked page, under
// its entity tag, or 304 when the client holds that tag already.
http::Response answerListing(const RouteRequest& request, const ListingCache::Answer& a,
                             const std::optional<ListingQuery>& query) {
  std::string tag = a.etag;
  if (query) {
    tag.insert(tag.size() - 1, fmt::format("-{:x}", fnv1a(query->Canonical())));
  }
  if (tagMatches(request.http.headers.Get("If-None-Match"), tag)) {
    http::Response res;
    res.status = 304;
    res.headers.Set("ETag", tag);
    return res;
  }
  http::Response res = jsonText(200, query ? pageOf(a, *query) : a.body);
  res.headers.Set("ETag", tag);
  return res;
}

}  // namespace

http::Response handleListJobs(const Dependencies& deps, const RouteRequest& request) {
  http::Response bad;
  std::optional<ListingQuery> query = readListingQuery(request, &bad);
  if (!query && bad.status == 400) return bad;
  // The kept answer holds for as long as the content version stays and the scheduler's next
  // activations do not move.
  ListingCache* cache = deps.Store != nullptr ? deps.Listing.get() : nullptr;
  if (cache != nullptr) {
    auto version = contentVersion(*deps.Store, request.context());
    if (!version) return internalError(deps, "list jobs failed", {{"error", version.error()}});
    auto kept = cache->Find(*version);
    if (kept && (deps.Scheduler == nullptr || nextStillHolds(*deps.Scheduler, *kept))) {
      return answerListing(request, *kept, query);
    }
  }
  bool keep = false;
  auto answer = readListing(deps, request.context(), &keep);
  if (!answer) return internalError(deps, "list jobs failed", {{"error", answer.error()}});
  if (cache == nullptr || !keep) {
    // Not kept, so not tagged either: a later answer could carry the same tag with other data.
    answer->etag.clear();
    if (!query) return jsonText(200, std::move(answer->body));
    return jsonText(200, pageOf(*answer, *query));
  }
  auto kept = std::make_shared<const ListingCache::Answer>(std::move(*answer));
  cache->Keep(kept);
  return answerListing(request, *kept, query);
}

http::Response handleCreateJob(const Dependencies& deps, const RouteRequest& request) {
  http::Response bad;
  auto input = readJobBody(request, &bad);
  if (!input) return bad;
  auto job = deps.Jobs->Create(request.context(), *input);
  if (!job) return internalError(deps, "create job failed", {{"error", job.error()}});
  if (auto st = reloadScheduler(request.context(), deps.Scheduler, job->ID); !st) {
    return reloadFailed(deps, "scheduler reload failed after create", job->ID, st.error());
  }
  emitEvent(request.context(), events::kLevelInfo, kJobLifecycle, "job_created",
            {{"job_id", job->ID}, {"name", job->Name}, {"type", job->Type}}, deps);
  return writeJSONWith(201, [&](core::JsonWriter& w) { job->WriteJSON(w); });
}

http::Response handleGetJob(const Dependencies& deps, const RouteRequest& request) {
  std::string id(request.Param("id"));
  auto job = deps.Jobs->GetByID(request.context(), id);
  if (!job) {
    if (isNotFound(job.error())) return jobNotFound();
    return internalError(deps, "get job failed", {{"job_id", id}, {"error", job.error()}});
  }
  return writeJSONWith(
      200, [&](core::JsonWriter& w) { writeDecoratedJob(w, request.context(), *job, deps); });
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
  if (auto st = reloadScheduler(request.context(), deps.Scheduler, job->ID); !st) {
    return reloadFailed(deps, "scheduler reload failed after update", job->ID, st.error());
  }
  emitEvent(request.context(), events::kLevelInfo, kJobLifecycle, "job_updated",
            {{"job_id", job->ID}}, deps);
  return writeJSONWith(200, [&](core::JsonWriter& w) { job->WriteJSON(w); });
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
  if (auto st = reloadScheduler(request.context(), deps.Scheduler, id); !st) {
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
  auto run = deps.Runs->CreateQueuedWithAttempt(request.context(), job->ID, deps.Clock->Now(), 0);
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
