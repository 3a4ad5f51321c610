// The alerts service: tells the user about runs that need attention. Its one channel of record
// is a webhook: one JSON document posted to the address stored in "alert_webhook_url" (one
// address for every job, no queue, no retry; the caller's thread posts). When the rule
// "alert_desktop" is on, every alert is also shown as a desktop notification.
//
// What alerts: a run that failed for the last time ("job_terminal_failure"), subject to the
// streak rules (alert only from the Nth consecutive failure, once per streak); the first success
// after an alerted streak ("job_recovered"); and, found by the Watch loop, runs queued too long
// past their time ("run_late") or running too long ("run_overrun"). With every rule at its
// default only terminal failures alert, exactly as they always did.
//
// The App owns the service; the runner reaches it as its failure notifier. The service keeps no
// mutable state of its own (streaks live in the database), so any number of threads may call it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/desktop.h"
#include "alerts/rules.h"
#include "alerts/state.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/rowtime.h"
#include "events/repository.h"
#include "http/client.h"
#include "jobs/record.h"
#include "runs/record.h"
#include "runs/repository.h"
#include "settings/repository.h"

namespace lurvik::alerts {

// The "event" member of each kind of document.
inline constexpr std::string_view kEventTerminalFailure = "job_terminal_failure";
inline constexpr std::string_view kEventRecovered = "job_recovered";
inline constexpr std::string_view kEventLate = "run_late";
inline constexpr std::string_view kEventOverrun = "run_overrun";
inline constexpr std::string_view kEventTest = "test_alert";

// What became of one channel of a test alert, in words for a person.
struct ChannelOutcome {
  std::string channel;  // "webhook" or "desktop"
  bool delivered = false;
  std::string outcome;
};

class Service {
 public:
  // Bound of one post, answer included.
  static constexpr std::chrono::seconds kClientTimeout{8};

  // What the rules beyond the plain webhook need. Each may be null: without state every
  // terminal failure alerts and nothing else is tracked; without events the service writes no
  // events of its own; without runs a recovery document carries the run as the caller gave it;
  // without desktop the host's notifier is used.
  struct Options {
    std::chrono::nanoseconds clientTimeout = kClientTimeout;
    State* state = nullptr;
    events::EventLogger* events = nullptr;
    runs::RunRepository* runs = nullptr;
    const Desktop* desktop = nullptr;
  };

  // settings, clock and everything in options must outlive the service; clock stamps each
  // document.
  Service(core::Logger logger, settings::Repository& settings, const core::Clock& clock,
          std::chrono::nanoseconds clientTimeout = kClientTimeout);
  Service(core::Logger logger, settings::Repository& settings, const core::Clock& clock,
          const Options& options);
  // Holds a reference into itself (the host's desktop): never copied or moved.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Posts the terminal-failure document for job and run (the run as stored after finishing),
  // and shows it on the desktop when that rule is on. Succeeds without posting when no address
  // is set or it is blank, and after a 2xx answer. Fails with the settings read's error, the
  // request-building error for an address that does not parse, the client's error (no
  // connection, the time-out, ctx ended), "webhook status code %d" for any other answer, or the
  // desktop notifier's error. Blocks the caller for at most the client's time-out plus the
  // notifier's.
  core::Status NotifyTerminalFailure(const core::Context& ctx, const jobs::Record& job,
                                     const runs::Record& run);

  // Counts a terminal failure into its job's streak and says whether the rules let it alert
  // (and if so notes that the streak has alerted). When the rules or the streak cannot be read,
  // the failure alerts: a missed alert costs more than a repeated one.
  bool AdmitTerminalFailure(const core::Context& ctx, const jobs::Record& job,
                            const runs::Record& run);

  // Ends the job's failure streak. When the streak had alerted and "alert_on_recovery" is on,
  // sends "job_recovered" with the run as stored and records "job_recovered_alert_sent" or
  // "job_recovered_alert_failed". Never fails its caller.
  void NotifyRunSucceeded(const core::Context& ctx, const jobs::Record& job,
                          const runs::Record& run);

  // Sends the document of kind event for job and run through every configured channel; fails
  // as NotifyTerminalFailure does.
  core::Status Send(const core::Context& ctx, std::string_view event, const jobs::Record& job,
                    const runs::Record& run);

  // Sends a sample document to every configured channel and reports each one's outcome. No
  // channel configured: an empty list.
  std::vector<ChannelOutcome> SendTest(const core::Context& ctx);

  // Records the outcome of an alert of kind event as "<event>_alert_sent" or
  // "<event>_alert_failed" (category "alerts") and logs a failure.
  void RecordOutcome(const core::Context& ctx, std::string_view event, const runs::Record& run,
                     const core::Status& outcome);

 private:
  core::Status post(const core::Context& ctx, const std::string& url, const std::string& body);
  core::Status show(const core::Context& ctx, std::string_view event, const jobs::Record& job,
                    const runs::Record& run);

  const core::Logger logger_;
  settings::Repository& settings_;
  const core::Clock& clock_;
  const http::Client client_;
  State* const state_;
  events::EventLogger* const events_;
  runs::RunRepository* const runs_;
  const Desktop hostDesktop_;
  const Desktop& desktop_;
};

// The webhook document: compact JSON with keys sorted at every level, HTML-sensitive characters
// escaped, invalid UTF-8 replaced by U+FFFD, no line end; "timestamp" is now to the second. The
// run's output path is not part of it. Every kind has this shape and differs only in "event".
std::string WebhookDocument(const jobs::Record& job, const runs::Record& run, core::Instant now,
                            std::string_view event = kEventTerminalFailure);

// The desktop notification of an alert: a short title for the kind, and the job's name (as
// stored, unchanged) with what happened.
std::pair<std::string, std::string> DesktopText(std::string_view event, const jobs::Record& job,
                                                const runs::Record& run);

}  // namespace lurvik::alerts
