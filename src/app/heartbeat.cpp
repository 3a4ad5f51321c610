#include "app/heartbeat.h"

#include "core/ticker.h"

namespace lurvik::app {

using core::Context;
using core::Fail;
using core::Instant;

core::Result<std::optional<Instant>> loadSchedulerHeartbeat(const Context& ctx,
                                                            settings::Repository& settings,
                                                            const core::Logger& logger) {
  auto text = settings.Get(ctx, settings::kSchedulerHeartbeatAt);
  if (!text) {
    if (text.error().Is(settings::ErrNotFound())) return std::nullopt;
    return Fail(text.error());
  }
  auto at = core::ParseRowTime(*text);
  if (!at) {
    logger.Warn("invalid scheduler heartbeat; resetting",
                {{"value", *text}, {"error", at.error()}});
    return std::nullopt;
  }
  return std::optional<Instant>(*at);
}

core::Status persistSchedulerHeartbeat(const Context& ctx, settings::Repository& settings,
                                       Instant at) {
  return settings.Upsert(ctx, settings::kSchedulerHeartbeatAt, core::FormatRowTime(at));
}

HeartbeatLoop::HeartbeatLoop(core::Logger logger, settings::Repository& settings,
                             const core::Clock& clock, std::chrono::nanoseconds interval)
    : logger_(std::move(logger)), settings_(settings), clock_(clock), interval_(interval) {}

void HeartbeatLoop::Start() {
  task_.Start([this](const Context& stop) {
    core::RunTicker(stop, interval_, [this] {
      // Each write has its own budget, not the stop signal: a write in progress finishes.
      auto [ctx, release] = core::WithTimeout(Context::Background(), kHeartbeatWriteBudget);
      if (auto st = persistSchedulerHeartbeat(ctx, settings_, clock_.Now()); !st) {
        logger_.Warn("scheduler heartbeat update failed", {{"error", st.error()}});
      }
    });
  });
}

void HeartbeatLoop::Stop(const Context& ctx) { (void)task_.Stop(ctx); }

}  // namespace lurvik::app
