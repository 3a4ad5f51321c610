// Cron schedules: the text a job's schedule is written in, parsed into a Schedule, and the search
// for a schedule's next activation. Both the scheduler's registrations, job validation and the
// start-up catch-up use these functions, so a schedule means the same thing everywhere.
//
// A Schedule is an immutable value, cheap to copy and safe to use from any number of threads.
#pragma once

#include <date/tz.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/rowtime.h"

namespace lurvik::scheduler {

// The five fields of a schedule as sets of allowed values, one bit per value.
struct FieldSet {
  uint64_t minutes = 0;      // bits 0-59
  uint32_t hours = 0;        // bits 0-23
  uint32_t daysOfMonth = 0;  // bits 1-31
  uint16_t months = 0;       // bits 1-12
  uint8_t daysOfWeek = 0;    // bits 0-6, 0 = Sunday
  // Set when the field holds an unstepped "*" or "?" item: the day then has to match both day
  // fields, otherwise either one.
  bool daysOfMonthStar = false;
  bool daysOfWeekStar = false;

  friend bool operator==(const FieldSet&, const FieldSet&) = default;
};

class Schedule {
 public:
  // The zone named by a "CRON_TZ=" or "TZ=" prefix, or nullptr when the text had none.
  const date::time_zone* Zone() const { return zone_; }

  // True for an "@every" schedule, whose activations are Interval() apart and ignore zones.
  bool IsInterval() const { return interval_.count() > 0; }
  std::chrono::seconds Interval() const { return interval_; }

  // The field sets; meaningful only when !IsInterval().
  const FieldSet& Fields() const { return fields_; }

  // The earliest activation strictly after `after`, or nullopt when there is none up to the end
  // of the fifth calendar year after the year of `after` (as read in the schedule's zone).
  // Field schedules are read on the wall clock of the prefix's zone, or the machine's local zone
  // when the text had no prefix. Activations are whole seconds.
  std::optional<core::Instant> Next(core::Instant after) const;

  // As above, but a schedule without a prefix is read in `zone` (a prefix still wins).
  std::optional<core::Instant> Next(core::Instant after, const date::time_zone* zone) const;

 private:
  friend core::Result<Schedule> ParseSchedule(std::string_view expr);

  struct LocalStart;
  void setFields(const FieldSet& fields);
  std::optional<int64_t> nextLocal(const LocalStart& start, int64_t lastYear) const;
  uint32_t dayMask(int64_t year, unsigned month, int64_t firstDay) const;
  std::optional<core::Instant> nextFields(core::Instant after, const date::time_zone* zone) const;

  const date::time_zone* zone_ = nullptr;
  std::chrono::seconds interval_{0};
  FieldSet fields_;
  // dowDays_[w]: the days of a month (bits 1-31) whose weekday is in the day-of-week field, for
  // a month whose first day has weekday w.
  std::array<uint32_t, 7> dowDays_{};
  // Both day fields unrestricted: every day of every month matches.
  bool everyDay_ = false;
};

// Parses a schedule text:
//   [("CRON_TZ=" | "TZ=") ZONE " "] ( "@" DESCRIPTOR | MINUTE HOUR DAY-OF-MONTH MONTH DAY-OF-WEEK )
// Errors carry the messages users see, for example "empty spec string",
// "provided bad location Mars/Base: unknown time zone Mars/Base",
// "expected exactly 5 fields, found 6: [* * * * * *]" or
// "end of range (7) above maximum (6): 7". The first failing field decides.
core::Result<Schedule> ParseSchedule(std::string_view expr);

}  // namespace lurvik::scheduler
