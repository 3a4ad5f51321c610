// The schedule preview: the next activations of a schedule in a zone, computed by the same parser
// and next-activation search the scheduler registers jobs with, so a preview shows exactly the
// runs the job will get. Read-only; nothing is stored.
#include <date/tz.h>

#include <algorithm>
#include <string>

#include "api/handlers.h"
#include "api/job_request.h"
#include "core/rowtime.h"
#include "core/text.h"
#include "core/tz.h"
#include "http/query.h"
#include "scheduler/schedule.h"

namespace lurvik::api {

namespace {

constexpr int64_t kDefaultPreviewCount = 5;
constexpr int64_t kMaxPreviewCount = 50;

std::string queryText(const RouteRequest& request, std::string_view name) {
  std::optional<std::string> v = http::QueryValue(request.http.rawQuery, name);
  return v ? std::string(core::TrimSpace(*v)) : std::string();
}

// The instant as the wall clock of zone shows it, with its offset ("2026-03-29T03:00:00+02:00").
std::string formatInZone(core::Instant t, const date::time_zone* zone) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return date::format("%FT%T%Ez", date::zoned_time<std::chrono::seconds>(zone, secs));
}

}  // namespace

http::Response handleScheduleNext(const Dependencies& deps, const RouteRequest& request) {
  // The same rules, in the same order, as a job's schedule and zone.
  std::string schedule = queryText(request, "schedule");
  if (schedule.empty()) return writeError(400, "schedule_required");
  if (!validSchedule(schedule)) return writeError(400, "invalid_schedule");
  std::string timezone = queryText(request, "timezone");
  if (timezone.empty()) return writeError(400, "timezone_required");
  if (!validTimezone(timezone)) return writeError(400, "invalid_timezone");

  int64_t count = kDefaultPreviewCount;
  if (std::optional<std::string> text = http::QueryValue(request.http.rawQuery, "count")) {
    std::optional<int64_t> n = core::ParseInt64(core::TrimSpace(*text));
    if (!n || *n < 1) return writeError(400, "count_must_be_positive");
    count = std::min(*n, kMaxPreviewCount);
  }

  auto parsed = scheduler::ParseSchedule(schedule);
  auto zone = core::LoadLocation(timezone);
  // Both passed validation above; a failure here would be a fault of the checks themselves.
  if (!parsed || !zone) return writeError(400, !parsed ? "invalid_schedule" : "invalid_timezone");

  core::Json next = core::Json::array();
  core::Instant after = deps.Clock->Now();
  for (int64_t i = 0; i < count; ++i) {
    std::optional<core::Instant> at = parsed->Next(after, *zone);
    if (!at) break;
    next.push_back(
        core::Json{{"at", core::FormatSeconds(*at)}, {"in_zone", formatInZone(*at, *zone)}});
    after = *at;
  }
  return writeJSON(200, core::Json{{"schedule", schedule}, {"timezone", timezone}, {"next", next}});
}

}  // namespace lurvik::api
