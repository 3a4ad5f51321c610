// FailureNotifier: how the runner tells the outside world about a run that failed for the last
// time (status "failed" or "timed_out" with no retry left). The alerts service implements it; the
// runner works without one. Implementations must be safe to call from several workers at once.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "jobs/record.h"
#include "runs/record.h"

namespace lurvik::runner {

class FailureNotifier {
 public:
  virtual ~FailureNotifier() = default;
  // run is the finished run as stored (finish time, duration, tail). Called with the runner's
  // loop context. An error is logged and recorded as an event by the runner and changes nothing
  // about the run.
  virtual core::Status NotifyTerminalFailure(const core::Context& ctx, const jobs::Record& job,
                                             const runs::Record& run) = 0;
  // Asked before NotifyTerminalFailure: false holds this failure's alert back (the notifier's
  // rules), and the runner then neither sends it nor records an alert event.
  virtual bool AdmitTerminalFailure(const core::Context&, const jobs::Record&,
                                    const runs::Record&) {
    return true;
  }
  // Told of every run that finished "success" (run as claimed, before its finish). Must not
  // fail the run; a notifier that keeps no streaks ignores it.
  virtual void NotifyRunSucceeded(const core::Context&, const jobs::Record&, const runs::Record&) {}
};

// Presents any object with a NotifyTerminalFailure of the same shape (the alerts service) as a
// FailureNotifier, so that it need not depend on the runner. Holds a reference: the wrapped
// object must outlive the adapter.
template <typename Notifier>
class NotifierAdapter final : public FailureNotifier {
 public:
  explicit NotifierAdapter(Notifier& notifier) : n_(notifier) {}
  core::Status NotifyTerminalFailure(const core::Context& ctx, const jobs::Record& job,
                                     const runs::Record& run) override {
    return n_.NotifyTerminalFailure(ctx, job, run);
  }
  bool AdmitTerminalFailure(const core::Context& ctx, const jobs::Record& job,
                            const runs::Record& run) override {
    if constexpr (requires { n_.AdmitTerminalFailure(ctx, job, run); }) {
      return n_.AdmitTerminalFailure(ctx, job, run);
    } else {
      return true;
    }
  }
  void NotifyRunSucceeded(const core::Context& ctx, const jobs::Record& job,
                          const runs::Record& run) override {
    if constexpr (requires { n_.NotifyRunSucceeded(ctx, job, run); }) {
      n_.NotifyRunSucceeded(ctx, job, run);
    }
  }

 private:
  Notifier& n_;
};

}  // namespace lurvik::runner
