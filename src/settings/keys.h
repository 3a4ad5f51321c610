// The setting keys of the daemon and the defaults their readers apply while a key has no row.
// Nothing ever writes a default into the table.
#pragma once

#include <cstdint>
#include <string_view>

namespace lurvik::settings {

// User-adjustable.
inline constexpr std::string_view kRetentionDays = "retention_days";
inline constexpr int kDefaultRetentionDays = 30;
inline constexpr std::string_view kMaxLogBytes = "max_log_bytes";
inline constexpr int64_t kDefaultMaxLogBytes = int64_t{1} << 30;  // 1 GiB
inline constexpr std::string_view kGlobalConcurrency = "global_concurrency";
inline constexpr int kDefaultGlobalConcurrency = 1;
// Trimmed URL; missing or empty means alerts are off.
inline constexpr std::string_view kAlertWebhookURL = "alert_webhook_url";

// Bookkeeping; row times unless said otherwise.
inline constexpr std::string_view kMaintenanceLastRunAt = "maintenance_last_run_at";
inline constexpr std::string_view kMaintenanceLastVacuumAt = "maintenance_last_vacuum_at";
inline constexpr std::string_view kSchedulerHeartbeatAt = "scheduler_heartbeat_at";
inline constexpr std::string_view kCatchupLastRunAt = "catchup_last_run_at";
// A row time, or empty text when the catch-up had no window start.
inline constexpr std::string_view kCatchupWindowStartAt = "catchup_window_start_at";
inline constexpr std::string_view kCatchupWindowEndAt = "catchup_window_end_at";
// Decimal integers, 0 when missing.
inline constexpr std::string_view kCatchupJobsScanned = "catchup_jobs_scanned";
inline constexpr std::string_view kCatchupRunsEnqueued = "catchup_runs_enqueued";
inline constexpr std::string_view kCatchupSkippedExisting = "catchup_skipped_existing";
inline constexpr std::string_view kCatchupTruncatedJobs = "catchup_truncated_jobs";

}  // namespace lurvik::settings
