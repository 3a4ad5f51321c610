// What the client shows people for the API's answers: the jobs table, one job in detail, a job's
// runs, one run and the health report. Each takes the answer's JSON, the instant that counts as
// now, the zone times are shown in (the local one, outside tests) and whether to colour. Pure
// functions; thread-safe.
#pragma once

#include <date/tz.h>

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/rowtime.h"

namespace lurvik::cli {

struct ViewOptions {
  core::Instant now;
  const date::time_zone* zone = nullptr;
  bool colour = false;
};

// NAME, SCHEDULE, ZONE, NEXT RUN, LAST RUN ("success 5m ago") and STATE for the decorated jobs
// of GET /jobs, in their order.
std::string JobsTable(const core::Json& jobs, const ViewOptions& o);

// One decorated job as "label: value" lines, the payload last, pretty-printed.
std::string JobDetails(const core::Json& job, const ViewOptions& o);

// RUN, STATUS, ATTEMPT, SCHEDULED, STARTED, DURATION and RESULT (exit code or error) of run
// records.
std::string RunsTable(const core::Json& runs, const ViewOptions& o);

// One line for a finished or pending run: "run_x success in 1.2s (exit 0)".
std::string RunLine(const core::Json& run, const ViewOptions& o);

// The health report: status, version, uptime and each component's state.
std::string HealthText(const core::Json& health, std::string_view addr, const ViewOptions& o);

// The exit status for a run's final status: 0 success, 1 failed or timed out, 2 cancelled or
// skipped (the job did not complete), 1 for anything else.
int RunExitStatus(std::string_view status);

}  // namespace lurvik::cli
