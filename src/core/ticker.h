// A fixed-rate ticker for background loops: the heartbeat and the maintenance worker call their
// step on it. Runs on the caller's thread; thread-safe as far as the step is.
#pragma once

#include <chrono>
#include <functional>

#include "core/context.h"

namespace lurvik::core {

// Calls tick() every interval, measured on the steady clock from the moment of the call (the
// first call one interval later), until stop ends; returns as soon as stop has ended and no tick
// is running. Ticks that fall due while tick() runs collapse into one, which follows at once:
// a slow step never builds up a backlog, and the rate stays on the original grid afterwards.
void RunTicker(const Context& stop, std::chrono::nanoseconds interval,
               const std::function<void()>& tick);

}  // namespace lurvik::core
