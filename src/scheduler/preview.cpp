#include "scheduler/preview.h"

#include <fmt/format.h>

#include "scheduler/schedule.h"

namespace lurvik::scheduler {

core::Result<std::vector<core::Instant>> NextActivations(std::string_view schedule,
                                                         std::string_view zone, core::Instant from,
                                                         long count) {
  auto parsed = ParseSchedule(fmt::format("CRON_TZ={} {}", zone, schedule));
  if (!parsed) return core::Fail(parsed.error());
  std::vector<core::Instant> out;
  core::Instant t = from;
  for (long i = 0; i < count; ++i) {
    std::optional<core::Instant> next = parsed->Next(t);
    if (!next) break;
    out.push_back(*next);
    t = *next;
  }
  return out;
}

}  // namespace lurvik::scheduler
