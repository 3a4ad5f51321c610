// The schedule preview shared by the command-line tools: a schedule read in a named zone, the
// way the scheduler registers a job ("CRON_TZ=ZONE SCHEDULE"), and its next activations.
// Stateless and thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/rowtime.h"

namespace lurvik::scheduler {

// Up to count activations of schedule in zone, each strictly after the one before and the first
// strictly after from; fewer when the schedule has no more. Fails with the parser's message when
// the schedule (with its zone) does not parse.
core::Result<std::vector<core::Instant>> NextActivations(std::string_view schedule,
                                                         std::string_view zone, core::Instant from,
                                                         long count);

}  // namespace lurvik::scheduler
