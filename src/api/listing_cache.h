// The job listing's last answer, kept with what it was made from: the database's content version
// read in the borrow that read the data, and the scheduler's next activations of the listed jobs.
// The listing asked for again while both are unchanged is the same bytes, so it is answered
// without reading the jobs and runs again; a page that polls the list asks for little else.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/rowtime.h"
#include "db/store.h"

namespace lurvik::api {

class ListingCache {
 public:
  struct Answer {
    // The content version read before the reads the body was made from, in the same borrow.
    db::ContentVersion version;
    // The listed jobs' identifiers, in listing order, and their next activations as written.
    std::vector<std::string> ids;
    std::vector<std::optional<core::Instant>> next;
    // The scheduler's generation read before the next activations, when it keeps one.
    std::optional<uint64_t> generation;
    // The whole answer body, final newline included.
    std::string body;
    // Each listed job's object within body, in listing order, with what the listing's filters
    // read: the name folded to lower case (ASCII letters) and the enabled flag.
    struct Item {
      size_t begin = 0;
      size_t end = 0;
      std::string foldedName;
      bool enabled = false;
    };
    std::vector<Item> items;
    // The entity tag of the plain answer: made of the content version, the next activations
    // and a value drawn once per process, so that a tag from an earlier process never matches.
    std::string etag;
  };

  // The kept answer when it was made at this content version, else null. Whether the next
  // activations still hold is the caller's to check.
  std::shared_ptr<const Answer> Find(const db::ContentVersion& version) const {
    std::lock_guard lk(mu_);
    return last_ && last_->version == version ? last_ : nullptr;
  }

  // Keeps answer unless the one kept is newer.
  void Keep(std::shared_ptr<const Answer> answer) {
    std::lock_guard lk(mu_);
    if (!last_ || last_->version <= answer->version) last_ = std::move(answer);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Answer> last_;  // guarded by mu_
};

}  // namespace lurvik::api
