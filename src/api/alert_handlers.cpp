// The alert endpoints beside the webhook setting: the alert rules as one resource (a PUT replaces
// the whole set; a member left out takes its default), a test alert through every configured
// channel, and the latest alert events. GET /settings and PUT /settings/alerts do not see the
// rules, so their answers stay as they were.
#include <array>
#include <optional>
#include <string>

#include "alerts/rules.h"
#include "alerts/service.h"
#include "alerts/state.h"
#include "api/decode.h"
#include "api/handlers.h"
#include "events/repository.h"

namespace lurvik::api {

namespace {

// How many alert events the history shows.
constexpr int64_t kAlertHistoryLimit = 20;

// Body of PUT /settings/alert-rules. Absent or null: the rule's default.
struct alertRulesRequest {
  std::optional<int64_t> afterFailures;
  std::optional<bool> oncePerStreak;
  std::optional<bool> onRecovery;
  std::optional<int64_t> lateAfterSec;
  std::optional<int64_t> overrunAfterSec;
  std::optional<bool> desktop;

  std::array<BodyMember, 6> members() {
    return {{{alerts::kAlertAfterFailures, &afterFailures},
             {alerts::kAlertOncePerStreak, &oncePerStreak},
             {alerts::kAlertOnRecovery, &onRecovery},
             {alerts::kAlertLateAfterSec, &lateAfterSec},
             {alerts::kAlertOverrunAfterSec, &overrunAfterSec},
             {alerts::kAlertDesktop, &desktop}}};
  }
};

}  // namespace

http::Response handleGetAlertRules(const Dependencies& deps, const RouteRequest& request) {
  auto rules = alerts::LoadRules(request.context(), *deps.Settings);
  if (!rules) return internalError(deps, "load alert rules failed", {{"error", rules.error()}});
  return writeJSON(200, rules->ToJson());
}

http::Response handleUpdateAlertRules(const Dependencies& deps, const RouteRequest& request) {
  alertRulesRequest body;
  if (!decodeJSON(request.http, body)) return writeError(400, kInvalidJSONBody);
  alerts::Rules defaults;
  alerts::Rules rules{
      .afterFailures = body.afterFailures.value_or(defaults.afterFailures),
      .oncePerStreak = body.oncePerStreak.value_or(defaults.oncePerStreak),
      .onRecovery = body.onRecovery.value_or(defaults.onRecovery),
      .lateAfterSec = body.lateAfterSec.value_or(defaults.lateAfterSec),
      .overrunAfterSec = body.overrunAfterSec.value_or(defaults.overrunAfterSec),
      .desktop = body.desktop.value_or(defaults.desktop),
  };
  if (auto invalid = alerts::InvalidRule(rules)) return writeError(400, *invalid);
  if (auto st = alerts::SaveRules(request.context(), *deps.Settings, rules); !st) {
    return internalError(deps, "save alert rules failed", {{"error", st.error()}});
  }
  core::Json answer = rules.ToJson();
  emitEvent(request.context(), events::kLevelInfo, "settings", "alert_rules_updated", answer, deps);
  return writeJSON(200, answer);
}

http::Response handleSendTestAlert(const Dependencies& deps, const RouteRequest& request) {
  if (deps.Alerts == nullptr) return writeError(503, "alerts_unavailable");
  core::Json channels = core::Json::array();
  for (const alerts::ChannelOutcome& o : deps.Alerts->SendTest(request.context())) {
    channels.push_back(
        core::Json{{"channel", o.channel}, {"delivered", o.delivered}, {"outcome", o.outcome}});
  }
  return writeJSON(200, core::Json{{"channels", channels}});
}

http::Response handleAlertHistory(const Dependencies& deps, const RouteRequest& request) {
  alerts::State state(*deps.Store, *deps.Clock);
  auto history = state.History(request.context(), kAlertHistoryLimit);
  if (!history) {
    return internalError(deps, "load alert history failed", {{"error", history.error()}});
  }
  core::Json items = core::Json::array();
  for (const alerts::HistoryEntry& e : *history) {
    core::Json details = nullptr;
    if (e.metaJSON) details = core::Json::parse(*e.metaJSON, nullptr, false);
    if (details.is_discarded()) details = nullptr;
    items.push_back(core::Json{{"id", e.id},
                               {"level", e.level},
                               {"message", e.message},
                               {"created_at", e.createdAt},
                               {"details", details}});
  }
  return writeJSON(200, core::Json{{"alerts", items}});
}

}  // namespace lurvik::api
