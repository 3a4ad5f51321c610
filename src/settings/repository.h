// The settings repository: the daemon's persistent key/value store over the settings table.
// Numbers are stored as decimal text and times as row times. Keeps no state besides the store
// reference; safe to call from any thread (each call is one statement on the store's connection,
// joining the caller's own borrow when it holds one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/store.h"
#include "settings/keys.h"

namespace lurvik::settings {

// The not-found sentinel every repository shares.
using db::ErrNotFound;

class Repository {
 public:
  // store and clock must outlive the repository; clock stamps every row it writes.
  explicit Repository(db::Store& store, const core::Clock& clock = core::SystemClock())
      : store_(store), clock_(clock) {}

  // Stores value under key with updated_at = now, replacing an earlier value.
  core::Status Upsert(const core::Context& ctx, std::string_view key, std::string_view value);
  // The stored text, or ErrNotFound when the key has no row.
  core::Result<std::string> Get(const core::Context& ctx, std::string_view key);
  // The stored value as a base-10 integer (optional sign, no white space). A missing key or a
  // text that does not parse gives fallback with no error; only a failed read is an error.
  // Both read the full 64-bit range: a value the API stored (retention days, say) must read back
  // as stored, never silently as the default.
  core::Result<int64_t> GetInt(const core::Context& ctx, std::string_view key, int64_t fallback);
  core::Result<int64_t> GetInt64(const core::Context& ctx, std::string_view key, int64_t fallback);

 private:
  db::Store& store_;
  const core::Clock& clock_;
};

}  // namespace lurvik::settings
