#include "maintenance/worker.h"

#include "core/ticker.h"
#include "core/tz.h"

namespace lurvik::maintenance {

using core::Context;
using core::Instant;
using core::Result;

namespace {

constexpr std::string_view kCategory = "maintenance";

const date::time_zone* machineZone() {
  auto zone = core::LoadLocation("Local");
  if (zone) return *zone;
  return date::locate_zone("UTC");
}

// The calendar date of t on the wall clock of zone.
date::year_month_day localDate(Instant t, const date::time_zone* zone) {
  auto local = date::make_zoned(zone, t).get_local_time();
  return date::year_month_day(std::chrono::floor<date::days>(local));
}

// The stored row time of key, or nullopt when the key is missing or does not parse (both make
// the work due). Only a failed read is an error.
Result<std::optional<Instant>> storedTime(settings::Repository& settings, const Context& ctx,
                                          std::string_view key) {
  auto text = settings.Get(ctx, key);
  if (!text) {
    if (text.error().Is(settings::ErrNotFound())) return std::nullopt;
    return core::Fail(text.error());
  }
  auto at = core::ParseRowTime(*text);
  if (!at) return std::nullopt;
  return std::optional<Instant>(*at);
}

}  // namespace

Worker::Worker(core::Logger logger, Service& service, settings::Repository& settings,
               events::EventLogger* events, const core::Clock& clock, Options options)
    : logger_(std::move(logger)),
      service_(service),
      settings_(settings),
      events_(events),
      clock_(clock),
      options_(std::move(options)),
      zone_(options_.zone ? options_.zone : machineZone()) {}

core::Status Worker::Start(const Context&) {
  task_.Start([this](const Context& stop) {
    RunCycle(stop);
    core::RunTicker(stop, options_.interval, [this, &stop] { RunCycle(stop); });
  });
  return {};
}

void Worker::Stop(const Context& ctx) { (void)task_.Stop(ctx); }

bool Worker::Running() const { return task_.Running(); }

void Worker::event(const Context& ctx, std::string_view level, std::string_view message,
                   const events::Details& details) {
  events::WriteEvent(events_, logger_, ctx, level, kCategory, message, details);
}

void Worker::fail(const Context& ctx, std::string_view logMessage, std::string_view eventMessage,
                  const core::Error& error) {
  logger_.Error(logMessage, {{"error", error}});
  event(ctx, events::kLevelError, eventMessage, core::Json{{"error", error.Message()}});
}

void Worker::RunCycle(const Context& ctx) {
  auto maxLogBytes = settings_.GetInt64(ctx, settings::kMaxLogBytes, settings::kDefaultMaxLogBytes);
  if (!maxLogBytes) {
    return fail(ctx, "maintenance load max_log_bytes failed", "load_max_log_bytes_failed",
                maxLogBytes.error());
  }
  auto cap = service_.EnforceOutputLogCap(ctx, *maxLogBytes);
  if (!cap) {
    return fail(ctx, "maintenance cap enforcement failed", "cap_enforcement_failed", cap.error());
  }

  const Instant now = clock_.Now();
  auto nightly = shouldRunNightly(ctx, now);
  if (!nightly) {
    return fail(ctx, "maintenance nightly decision failed", "nightly_decision_failed",
                nightly.error());
  }
  PurgeResult purged;
  if (*nightly) {
    auto days = settings_.GetInt64(ctx, settings::kRetentionDays, settings::kDefaultRetentionDays);
    if (!days) {
      return fail(ctx, "maintenance load retention_days failed", "load_retention_days_failed",
                  days.error());
    }
    auto purge = service_.PurgeRuns(ctx, *days, false);
    if (!purge) {
      return fail(ctx, "maintenance nightly purge failed", "nightly_purge_failed", purge.error());
    }
    purged = *purge;
    if (auto st = settings_.Upsert(ctx, settings::kMaintenanceLastRunAt, core::FormatRowTime(now));
        !st) {
      logger_.Error("maintenance save last run failed", {{"error", st.error()}});
    }
  }

  if (*nightly || cap->DeletedOutputFiles > 0 || purged.DeletedRuns > 0) {
    logger_.Info("maintenance cycle completed",
                 {{"nightly", *nightly},
                  {"deleted_runs", purged.DeletedRuns},
                  {"deleted_output_files", purged.DeletedOutputFiles},
                  {"cap_deleted_output_files", cap->DeletedOutputFiles},
                  {"cap_freed_bytes", cap->FreedBytes}});
    event(ctx, events::kLevelInfo, "cycle_completed",
          core::Json{{"nightly", *nightly},
                     {"deleted_runs", purged.DeletedRuns},
                     {"deleted_output_files", purged.DeletedOutputFiles},
                     {"cap_deleted_output_files", cap->DeletedOutputFiles},
                     {"cap_freed_bytes", cap->FreedBytes}});
  }

  auto vacuum = shouldVacuum(ctx, now, purged.DeletedRuns);
  if (!vacuum) {
    return fail(ctx, "maintenance vacuum decision failed", "vacuum_decision_failed",
                vacuum.error());
  }
  if (!*vacuum) return;
  if (auto st = service_.Vacuum(ctx); !st) {
    return fail(ctx, "maintenance vacuum failed", "vacuum_failed", st.error());
  }
  if (auto st = settings_.Upsert(ctx, settings::kMaintenanceLastVacuumAt, core::FormatRowTime(now));
      !st) {
    logger_.Error("maintenance save last vacuum failed", {{"error", st.error()}});
  }
  logger_.Info("maintenance vacuum completed");
  event(ctx, events::kLevelInfo, "vacuum_completed", core::Json(nullptr));
}

Result<bool> Worker::shouldRunNightly(const Context& ctx, Instant now) {
  auto last = storedTime(settings_, ctx, settings::kMaintenanceLastRunAt);
  if (!last) return core::Fail(last.error());
  if (!*last) return true;
  return localDate(now, zone_) != localDate(**last, zone_);
}

Result<bool> Worker::shouldVacuum(const Context& ctx, Instant now, int64_t deletedRuns) {
  if (deletedRuns >= options_.vacuumDeleted) return true;
  auto last = storedTime(settings_, ctx, settings::kMaintenanceLastVacuumAt);
  if (!last) return core::Fail(last.error());
  if (!*last) return true;
  return now - **last >= options_.vacuumEvery;
}

}  // namespace lurvik::maintenance
