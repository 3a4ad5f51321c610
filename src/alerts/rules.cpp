#include "alerts/rules.h"

#include <string>

namespace lurvik::alerts {

core::Json Rules::ToJson() const {
  return core::Json{{kAlertAfterFailures, afterFailures},     {kAlertOncePerStreak, oncePerStreak},
                    {kAlertOnRecovery, onRecovery},           {kAlertLateAfterSec, lateAfterSec},
                    {kAlertOverrunAfterSec, overrunAfterSec}, {kAlertDesktop, desktop}};
}

core::Result<Rules> LoadRules(const core::Context& ctx, settings::Repository& settings) {
  Rules r;
  auto integer = [&](std::string_view key, int64_t& value) -> core::Status {
    auto v = settings.GetInt64(ctx, key, value);
    if (!v) return core::Fail(v.error());
    value = *v;
    return {};
  };
  // Booleans are stored as 0 and 1; any other number reads as the default.
  auto boolean = [&](std::string_view key, bool& value) -> core::Status {
    auto v = settings.GetInt64(ctx, key, value ? 1 : 0);
    if (!v) return core::Fail(v.error());
    if (*v == 0 || *v == 1) value = *v == 1;
    return {};
  };
  if (auto st = integer(kAlertAfterFailures, r.afterFailures); !st) return core::Fail(st.error());
  if (auto st = boolean(kAlertOncePerStreak, r.oncePerStreak); !st) return core::Fail(st.error());
  if (auto st = boolean(kAlertOnRecovery, r.onRecovery); !st) return core::Fail(st.error());
  if (auto st = integer(kAlertLateAfterSec, r.lateAfterSec); !st) return core::Fail(st.error());
  if (auto st = integer(kAlertOverrunAfterSec, r.overrunAfterSec); !st) {
    return core::Fail(st.error());
  }
  if (auto st = boolean(kAlertDesktop, r.desktop); !st) return core::Fail(st.error());
  // A value out of range written behind the API's back reads as the default, as a corrupt
  // number does.
  Rules defaults;
  if (r.afterFailures < 1) r.afterFailures = defaults.afterFailures;
  if (r.lateAfterSec < 0) r.lateAfterSec = defaults.lateAfterSec;
  if (r.overrunAfterSec < 0) r.overrunAfterSec = defaults.overrunAfterSec;
  return r;
}

std::optional<std::string_view> InvalidRule(const Rules& r) {
  if (r.afterFailures < 1) return "alert_after_failures_must_be_positive";
  if (r.lateAfterSec < 0) return "alert_late_after_sec_must_not_be_negative";
  if (r.overrunAfterSec < 0) return "alert_overrun_after_sec_must_not_be_negative";
  return std::nullopt;
}

core::Status SaveRules(const core::Context& ctx, settings::Repository& settings, const Rules& r) {
  const std::pair<std::string_view, int64_t> values[] = {
      {kAlertAfterFailures, r.afterFailures},     {kAlertOncePerStreak, r.oncePerStreak ? 1 : 0},
      {kAlertOnRecovery, r.onRecovery ? 1 : 0},   {kAlertLateAfterSec, r.lateAfterSec},
      {kAlertOverrunAfterSec, r.overrunAfterSec}, {kAlertDesktop, r.desktop ? 1 : 0},
  };
  for (const auto& [key, value] : values) {
    if (auto st = settings.Upsert(ctx, key, std::to_string(value)); !st) return st;
  }
  return {};
}

}  // namespace lurvik::alerts
