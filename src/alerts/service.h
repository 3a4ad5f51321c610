// The alerts service: tells an outside system about a run that failed for the last time by
// posting one JSON document to the webhook address stored in the setting "alert_webhook_url".
// One address serves every job; there is no queue and no retry: the worker that finished the run
// posts inline, and the runner records the outcome as an event. The App owns the service and
// hands it to the runner as its failure notifier. It
// keeps no mutable state, so any number of workers may alert at once.
#pragma once

#include <chrono>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/rowtime.h"
#include "http/client.h"
#include "jobs/record.h"
#include "runs/record.h"
#include "settings/repository.h"

namespace lurvik::alerts {

class Service {
 public:
  // Bound of one post, answer included.
  static constexpr std::chrono::seconds kClientTimeout{8};

  // settings and clock must outlive the service; clock stamps each document.
  Service(core::Logger logger, settings::Repository& settings, const core::Clock& clock,
          std::chrono::nanoseconds clientTimeout = kClientTimeout);

  // Posts the webhook document for job and run (the run as stored after finishing). Succeeds
  // without sending when no address is set or it is blank, and after a 2xx answer. Fails with the
  // settings read's error, the request-building error for an address that does not parse, the
  // client's error (no connection, the time-out, ctx ended), or "webhook status code %d" for any
  // other answer. Blocks the caller for at most the client's time-out.
  core::Status NotifyTerminalFailure(const core::Context& ctx, const jobs::Record& job,
                                     const runs::Record& run);

 private:
  const core::Logger logger_;
  settings::Repository& settings_;
  const core::Clock& clock_;
  const http::Client client_;
};

// The webhook document: compact JSON with keys sorted at every level, HTML-sensitive characters
// escaped, invalid UTF-8 replaced by U+FFFD, no line end; "timestamp" is now to the second. The
// run's output path is not part of it.
std::string WebhookDocument(const jobs::Record& job, const runs::Record& run, core::Instant now);

}  // namespace lurvik::alerts
