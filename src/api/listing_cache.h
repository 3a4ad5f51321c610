// The job listing's last answer, kept with what it was made from: the store's commit count read
// before its reads, and the scheduler's next activations of the listed jobs. The listing asked for
// again while both are unchanged is the same bytes, so it is answered without reading the
// database; a page that polls the list asks for little else. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/rowtime.h"

namespace lurvik::api {

class ListingCache {
 public:
  struct Answer {
    // Store::Commits() as read before the reads the body was made from.
    uint64_t commits = 0;
    // The listed jobs' identifiers, in listing order, and their next activations as written.
    std::vector<std::string> ids;
    std::vector<std::optional<core::Instant>> next;
    // The whole answer body, final newline included.
    std::string body;
  };

  // The kept answer when it was made at this commit count, else null. Whether the next
  // activations still hold is the caller's to check.
  std::shared_ptr<const Answer> Find(uint64_t commits) const {
    std::lock_guard lk(mu_);
    return last_ && last_->commits == commits ? last_ : nullptr;
  }

  // Keeps answer unless the one kept is newer.
  void Keep(std::shared_ptr<const Answer> answer) {
    std::lock_guard lk(mu_);
    if (!last_ || last_->commits <= answer->commits) last_ = std::move(answer);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Answer> last_;  // guarded by mu_
};

}  // namespace lurvik::api
