// The settings, storage and maintenance endpoints: show and change the settings, report the disk
// taken by the database and the run outputs, and purge run history on demand. Settings are read
// with their defaults (a missing key, or an integer key whose text is not a number, gives the
// default); only a failed read is an error. Nothing is rolled back: what a request wrote before a
// failing step stays written, and a failed request writes no event.
#include <array>
#include <optional>
#include <string>

#include "api/decode.h"
#include "api/handlers.h"
#include "core/text.h"
#include "events/repository.h"
#include "maintenance/service.h"
#include "settings/keys.h"
#include "settings/repository.h"

namespace lurvik::api {

namespace {

// A purge without an age (or with 0) purges by the default retention.
constexpr int64_t kDefaultPurgeDays = 30;

// Body of PUT /settings/retention. Absent or null: keep the current value.
struct retentionRequest {
  std::optional<int64_t> retentionDays;
  std::optional<int64_t> maxLogBytes;
  std::optional<int64_t> globalConcurrency;

  std::array<BodyMember, 3> members() {
    return {{{"retention_days", &retentionDays},
             {"max_log_bytes", &maxLogBytes},
             {"global_concurrency", &globalConcurrency}}};
  }
};

// Body of PUT /settings/alerts. Absent or null: the empty text, which turns alerts off.
struct alertsRequest {
  std::optional<std::string> alertWebhookURL;

  std::array<BodyMember, 1> members() { return {{{"alert_webhook_url", &alertWebhookURL}}}; }
};

// Body of POST /maintenance/purge.
struct purgeRequest {
  std::optional<int64_t> olderThanDays;
  std::optional<bool> successOnly;

  std::array<BodyMember, 2> members() {
    return {{{"older_than_days", &olderThanDays}, {"success_only", &successOnly}}};
  }
};

// A text setting; a missing key reads as the empty text.
core::Result<std::string> getText(settings::Repository& s, const core::Context& ctx,
                                  std::string_view key) {
  auto text = s.Get(ctx, key);
  if (!text && text.error().Is(settings::ErrNotFound())) return std::string();
  return text;
}

// The wiring is the application's; a handler reached without the maintenance service answers
// like any other failed call instead of faulting.
const core::Error& noMaintenance() {
  static const core::Error e("the maintenance service is not wired");
  return e;
}

core::Status put(settings::Repository& s, const core::Context& ctx, std::string_view key,
                 int64_t value) {
  return s.Upsert(ctx, key, std::to_string(value));
}

}  // namespace

http::Response handleGetSettings(const Dependencies& deps, const RouteRequest& request) {
  const core::Context& ctx = request.context();
  settings::Repository& s = *deps.Settings;
  // Read in the order of the answer's documentation; the first failure answers.
  struct IntKey {
    std::string_view key;
    int64_t fallback;
    int64_t value = 0;
  };
  std::array<IntKey, 3> head = {
      {{settings::kRetentionDays, settings::kDefaultRetentionDays},
       {settings::kMaxLogBytes, settings::kDefaultMaxLogBytes},
       {settings::kGlobalConcurrency, settings::kDefaultGlobalConcurrency}}};
  auto loadFailed = [&](std::string_view key, const core::Error& e) {
    return internalError(deps, fmt::format("load {} failed", key), {{"error", e}});
  };
  for (IntKey& k : head) {
    auto v = s.GetInt64(ctx, k.key, k.fallback);
    if (!v) return loadFailed(k.key, v.error());
    k.value = *v;
  }
  std::array<std::pair<std::string_view, std::string>, 4> texts = {
      {{settings::kAlertWebhookURL, {}},
       {settings::kCatchupLastRunAt, {}},
       {settings::kCatchupWindowStartAt, {}},
       {settings::kCatchupWindowEndAt, {}}}};
  for (auto& [key, value] : texts) {
    auto v = getText(s, ctx, key);
    if (!v) return loadFailed(key, v.error());
    value = std::move(*v);
  }
  std::array<IntKey, 4> counts = {{{settings::kCatchupJobsScanned, 0},
                                   {settings::kCatchupRunsEnqueued, 0},
                                   {settings::kCatchupSkippedExisting, 0},
                                   {settings::kCatchupTruncatedJobs, 0}}};
  for (IntKey& k : counts) {
    auto v = s.GetInt64(ctx, k.key, k.fallback);
    if (!v) return loadFailed(k.key, v.error());
    k.value = *v;
  }
  return writeJSON(200, core::Json{{"retention_days", head[0].value},
                                   {"max_log_bytes", head[1].value},
                                   {"global_concurrency", head[2].value},
                                   {"alert_webhook_url", texts[0].second},
                                   {"startup_catchup",
                                    {{"last_run_at", texts[1].second},
                                     {"window_start_at", texts[2].second},
                                     {"window_end_at", texts[3].second},
                                     {"jobs_scanned", counts[0].value},
                                     {"runs_enqueued", counts[1].value},
                                     {"skipped_existing", counts[2].value},
                                     {"truncated_jobs", counts[3].value}}}});
}

http::Response handleUpdateRetention(const Dependencies& deps, const RouteRequest& request) {
  retentionRequest body;
  if (!decodeJSON(request.http, body)) return writeError(400, kInvalidJSONBody);
  const core::Context& ctx = request.context();
  settings::Repository& s = *deps.Settings;

  // One row per key: its current value, the check of a new one, and the failure messages.
  struct Member {
    std::string_view key;
    int64_t fallback;
    const std::optional<int64_t>& wanted;
    bool (*valid)(int64_t);
    std::string_view invalidCode;
    std::string_view loadFailed;
    std::string_view saveFailed;
    int64_t value = 0;
  };
  std::array<Member, 3> members = {{
      {settings::kRetentionDays, settings::kDefaultRetentionDays, body.retentionDays,
       [](int64_t v) { return v > 0; }, "retention_days_must_be_positive",
       "load retention setting failed", "save retention setting failed"},
      {settings::kMaxLogBytes, settings::kDefaultMaxLogBytes, body.maxLogBytes,
       [](int64_t v) { return v > 0; }, "max_log_bytes_must_be_positive",
       "load max log setting failed", "save max log setting failed"},
      {settings::kGlobalConcurrency, settings::kDefaultGlobalConcurrency, body.globalConcurrency,
       [](int64_t v) { return v == 1 || v == 2; }, "global_concurrency_must_be_1_or_2",
       "load global concurrency setting failed", "save global concurrency setting failed"},
  }};
  // All reads come before any check, so a failing read answers 500 whatever the body says.
  for (Member& m : members) {
    auto current = s.GetInt64(ctx, m.key, m.fallback);
    if (!current) return internalError(deps, m.loadFailed, {{"error", current.error()}});
    m.value = *current;
  }
  for (Member& m : members) {
    if (!m.wanted) continue;
    if (!m.valid(*m.wanted)) return writeError(400, m.invalidCode);
    m.value = *m.wanted;
  }
  // Every key is written, changed or not, which renews its update time.
  for (const Member& m : members) {
    if (auto st = put(s, ctx, m.key, m.value); !st) {
      return internalError(deps, m.saveFailed, {{"error", st.error()}});
    }
  }
  auto cap = deps.Maintenance ? deps.Maintenance->EnforceOutputLogCap(ctx, members[1].value)
                              : core::Fail(noMaintenance());
  if (!cap) {
    return internalError(deps, "log cap enforcement failed after retention update",
                         {{"error", cap.error()}});
  }
  core::Json answer = {{"retention_days", members[0].value},
                       {"max_log_bytes", members[1].value},
                       {"global_concurrency", members[2].value},
                       {"cap_deleted_output_files", cap->DeletedOutputFiles},
                       {"cap_freed_bytes", cap->FreedBytes}};
  emitEvent(ctx, events::kLevelInfo, "settings", "retention_settings_updated", answer, deps);
  return writeJSON(200, answer);
}

http::Response handleUpdateAlerts(const Dependencies& deps, const RouteRequest& request) {
  alertsRequest body;
  if (!decodeJSON(request.http, body)) return writeError(400, kInvalidJSONBody);
  std::string url(core::TrimSpace(body.alertWebhookURL.value_or("")));
  if (auto st = deps.Settings->Upsert(request.context(), settings::kAlertWebhookURL, url); !st) {
    return internalError(deps, "save alert webhook setting failed", {{"error", st.error()}});
  }
  core::Json answer = {{"alert_webhook_url", url}};
  emitEvent(request.context(), events::kLevelInfo, "settings", "alerts_settings_updated", answer,
            deps);
  return writeJSON(200, answer);
}

http::Response handleStorageUsage(const Dependencies& deps, const RouteRequest& request) {
  const core::Context& ctx = request.context();
  auto days =
      deps.Settings->GetInt64(ctx, settings::kRetentionDays, settings::kDefaultRetentionDays);
  if (!days) return internalError(deps, "read retention setting failed", {{"error", days.error()}});
  auto maxBytes =
      deps.Settings->GetInt64(ctx, settings::kMaxLogBytes, settings::kDefaultMaxLogBytes);
  if (!maxBytes) {
    return internalError(deps, "read max log setting failed", {{"error", maxBytes.error()}});
  }
  auto usage = deps.Maintenance ? deps.Maintenance->StorageUsage(ctx, *days, *maxBytes)
                                : core::Fail(noMaintenance());
  if (!usage) return internalError(deps, "get storage usage failed", {{"error", usage.error()}});
  return writeJSON(200, usage->ToJson());
}

http::Response handlePurgeRuns(const Dependencies& deps, const RouteRequest& request) {
  purgeRequest body;
  if (!decodeJSON(request.http, body)) return writeError(400, kInvalidJSONBody);
  int64_t days = body.olderThanDays.value_or(0);
  if (days == 0) days = kDefaultPurgeDays;
  if (days < 0) return writeError(400, "older_than_days_must_be_positive");
  bool successOnly = body.successOnly.value_or(false);

  const core::Context& ctx = request.context();
  auto purged = deps.Maintenance ? deps.Maintenance->PurgeRuns(ctx, days, successOnly)
                                 : core::Fail(noMaintenance());
  if (!purged) return internalError(deps, "purge maintenance failed", {{"error", purged.error()}});
  auto maxBytes =
      deps.Settings->GetInt64(ctx, settings::kMaxLogBytes, settings::kDefaultMaxLogBytes);
  if (!maxBytes) {
    return internalError(deps, "load max log setting for purge failed",
                         {{"error", maxBytes.error()}});
  }
  auto cap = deps.Maintenance->EnforceOutputLogCap(ctx, *maxBytes);
  if (!cap) {
    return internalError(deps, "log cap enforcement failed after purge", {{"error", cap.error()}});
  }
  core::Json answer = {{"deleted_runs", purged->DeletedRuns},
                       {"deleted_output_files", purged->DeletedOutputFiles},
                       {"cap_deleted_output_files", cap->DeletedOutputFiles},
                       {"cap_freed_bytes", cap->FreedBytes}};
  core::Json meta = answer;
  meta["older_than_days"] = days;
  meta["success_only"] = successOnly;
  emitEvent(ctx, events::kLevelInfo, "maintenance", "manual_purge_completed", meta, deps);
  return writeJSON(200, answer);
}

}  // namespace lurvik::api
