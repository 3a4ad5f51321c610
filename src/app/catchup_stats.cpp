#include "app/catchup_stats.h"

#include <string>
#include <string_view>
#include <utility>

namespace lurvik::app {

namespace {

// The row time, or the empty text for an absent or zero instant.
std::string optionalRowTime(const std::optional<core::Instant>& t) {
  if (!t || t->time_since_epoch().count() == 0) return "";
  return core::FormatRowTime(*t);
}

}  // namespace

core::Status persistCatchupStats(const core::Context& ctx, settings::Repository& settings,
                                 const startupCatchupStats& stats) {
  const std::pair<std::string_view, std::string> values[] = {
      {settings::kCatchupLastRunAt, core::FormatRowTime(stats.LastRunAt)},
      {settings::kCatchupWindowStartAt, optionalRowTime(stats.WindowStartAt)},
      {settings::kCatchupWindowEndAt, core::FormatRowTime(stats.WindowEndAt)},
      {settings::kCatchupJobsScanned, std::to_string(stats.JobsScanned)},
      {settings::kCatchupRunsEnqueued, std::to_string(stats.RunsEnqueued)},
      {settings::kCatchupSkippedExisting, std::to_string(stats.SkippedExisting)},
      {settings::kCatchupTruncatedJobs, std::to_string(stats.TruncatedJobs)},
  };
  for (const auto& [key, value] : values) {
    if (auto st = settings.Upsert(ctx, key, value); !st) return st;
  }
  return {};
}

}  // namespace lurvik::app
