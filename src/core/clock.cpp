#include "core/clock.h"

namespace lurvik::core {

namespace {

class WallClock : public Clock {
 public:
  Instant Now() const override { return core::Now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}

}  // namespace lurvik::core
