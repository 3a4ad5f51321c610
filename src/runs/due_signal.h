// DueSignal tells idle runner workers when a queued run becomes claimable, so that a run queued
// for now (run now, a schedule activation, a retry whose time has come) starts at once instead of
// at a worker's next one-second poll. The poll stays as the fallback: a missed or lost signal
// only costs that second. The runs repository notifies after every insert; the workers wait.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/rowtime.h"

namespace lurvik::runs {

// The first instant at which a run scheduled at scheduledAt is claimable. Due is decided on the
// stored texts, whose fraction has no trailing zeros: a run stored with k fraction digits is
// claimable once the clock's text sorts after its own, 10^-k s later (a whole second: the next
// second).
core::Instant ClaimableAt(core::Instant scheduledAt);

class DueSignal {
 public:
  // clock reads the time that due instants are compared with (the repository's clock).
  explicit DueSignal(const core::Clock& clock) : clock_(clock) {}

  // A run becomes claimable at dueAt.
  void Notify(core::Instant dueAt);

  // A position in the stream of notifications; taken before a claim, so that a claim that found
  // nothing can drop what it has already seen.
  uint64_t Mark() const;
  // The claim that began at mark found nothing due: every run notified before the mark and due
  // by now has been claimed, so its notification wakes nobody.
  void Drained(uint64_t mark);

  // Waits until a notified run is claimable (true, and that notification is used up), until
  // `until` passes, or until ctx ends (false for both).
  bool Wait(const core::Context& ctx, core::SteadyTime until);

 private:
  struct Pending {
    core::Instant dueAt;
    uint64_t seq;
  };

  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Pending> pending_;  // guarded by mu_
  uint64_t seq_ = 0;              // guarded by mu_; notifications so far
};

}  // namespace lurvik::runs
