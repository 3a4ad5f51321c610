// The one way this system reads the wall clock. Everything that stamps or compares times takes a
// Clock by reference from its owner, so a test can move time by hand for every component at once.
// Implementations are thread-safe.
#pragma once

#include "core/rowtime.h"

namespace lurvik::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
};

// The machine's wall clock, to the nanosecond where the platform offers it. Lives for the whole
// process.
const Clock& SystemClock();

}  // namespace lurvik::core
