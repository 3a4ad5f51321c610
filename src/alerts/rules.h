// Alert rules: which failures alert, whether a fix is told, and when a run counts as late or
// hung, plus whether alerts also show on the desktop. Each rule is a settings key of its own; a
// missing key, or a stored text that does not parse, reads as the rule's default, and the defaults
// together leave alerting as it always was (every terminal failure alerts, nothing else does).
// Plain values and stateless functions over the settings repository; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "settings/repository.h"

namespace lurvik::alerts {

inline constexpr std::string_view kAlertAfterFailures = "alert_after_failures";
inline constexpr std::string_view kAlertOncePerStreak = "alert_once_per_streak";
inline constexpr std::string_view kAlertOnRecovery = "alert_on_recovery";
inline constexpr std::string_view kAlertLateAfterSec = "alert_late_after_sec";
inline constexpr std::string_view kAlertOverrunAfterSec = "alert_overrun_after_sec";
inline constexpr std::string_view kAlertDesktop = "alert_desktop";

struct Rules {
  // A terminal failure alerts only from the Nth consecutive one of its job (since its last
  // success); at least 1.
  int64_t afterFailures = 1;
  // Only the first alerting failure of a streak alerts.
  bool oncePerStreak = false;
  // The first success after an alerted failure sends "job_recovered".
  bool onRecovery = false;
  // A run still queued this long after its scheduled time sends "run_late"; 0 is off.
  int64_t lateAfterSec = 0;
  // A run still running this long after its start sends "run_overrun"; 0 is off.
  int64_t overrunAfterSec = 0;
  // Every alert also shows as a desktop notification.
  bool desktop = false;

  // The API form: the six keys above as JSON members, sorted.
  core::Json ToJson() const;
  bool operator==(const Rules&) const = default;
};

// The stored rules, each missing or unreadable key at its default. Fails only when a read fails.
core::Result<Rules> LoadRules(const core::Context& ctx, settings::Repository& settings);

// The snake_case code of the first rule out of range, or nullopt when all are valid.
std::optional<std::string_view> InvalidRule(const Rules& rules);

// Writes all six keys (integers as decimal text, booleans as 0 and 1), in the order of the
// struct. Stops at the first failed write; keys written before it keep their new values.
core::Status SaveRules(const core::Context& ctx, settings::Repository& settings,
                       const Rules& rules);

}  // namespace lurvik::alerts
