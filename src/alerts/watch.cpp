#include "alerts/watch.h"

#include "core/ticker.h"

namespace lurvik::alerts {

using core::Context;

Watch::Watch(core::Logger logger, Service& alerts, State& state, settings::Repository& settings,
             jobs::JobRepository& jobs, runs::RunRepository& runs, const core::Clock& clock,
             std::chrono::nanoseconds interval)
    : logger_(std::move(logger)),
      alerts_(alerts),
      state_(state),
      settings_(settings),
      jobs_(jobs),
      runs_(runs),
      clock_(clock),
      interval_(interval) {}

Watch::~Watch() { (void)Stop(Context::Background()); }

core::Status Watch::Start(const Context&) {
  task_.Start([this](const Context& stop) {
    core::RunTicker(stop, interval_, [this, &stop] { Tick(stop); });
  });
  return {};
}

core::Status Watch::Stop(const Context& ctx) { return task_.Stop(ctx); }

void Watch::Tick(const Context& stop) {
  if (stop.Done()) return;
  // Reads and sends run on a budget of their own rather than the stop signal, so a stop lets an
  // alert in progress finish and be recorded; the stop is checked between alerts.
  auto [ctx, release] = core::WithTimeout(Context::Background(), kLookBudget);
  auto late = settings_.GetInt64(ctx, kAlertLateAfterSec, 0);
  auto overrun = settings_.GetInt64(ctx, kAlertOverrunAfterSec, 0);
  if (!late || !overrun) {
    logger_.Error("alert rules read failed", {{"error", !late ? late.error() : overrun.error()}});
    return;
  }
  core::Instant now = clock_.Now();
  if (*late > 0) look(stop, kRunLate, now - std::chrono::seconds(*late));
  if (*overrun > 0 && !stop.Done()) look(stop, kRunOverrun, now - std::chrono::seconds(*overrun));
}

void Watch::look(const Context& stop, std::string_view kind, core::Instant before) {
  auto [ctx, release] = core::WithTimeout(Context::Background(), kLookBudget);
  auto due = kind == kRunLate ? state_.LateRuns(ctx, before) : state_.OverrunRuns(ctx, before);
  if (!due) {
    logger_.Error("alert watch read failed", {{"kind", std::string(kind)}, {"error", due.error()}});
    return;
  }
  std::string_view wanted = kind == kRunLate ? runs::kStatusQueued : runs::kStatusRunning;
  for (const std::string& id : *due) {
    if (stop.Done()) return;
    auto [one, releaseOne] = core::WithTimeout(Context::Background(), kLookBudget);
    // Taken before it is sent: a crash in between loses this alert rather than repeating it.
    auto taken = state_.TakeRunAlert(one, id, kind);
    if (!taken) {
      logger_.Error("alert watch mark failed", {{"run_id", id}, {"error", taken.error()}});
      continue;
    }
    if (!*taken) continue;
    // The run may have moved on since the look, and its job may be gone.
    auto run = runs_.GetByID(one, id);
    if (!run || run->Status != wanted) continue;
    auto job = jobs_.GetByID(one, run->JobID);
    if (!job) continue;
    alerts_.RecordOutcome(one, kind, *run, alerts_.Send(one, kind, *job, *run));
  }
}

}  // namespace lurvik::alerts
