// The event log: an append-only record of what happened, for users inspecting the database. The
// daemon never reads it back nor purges it. Services write through the one-operation EventLogger
// interface (and may run without one); WriteEvent is the shared "log it, never fail the caller"
// step. The Repository keeps no state besides the store reference and is safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "db/store.h"

namespace lurvik::events {

inline constexpr std::string_view kLevelDebug = "debug";
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelError = "error";

// An event's details. nullopt: no details value at all, stored as NULL. A value: stored as its
// JSON text with keys in ascending byte order and <, > and & escaped; an absent map is
// core::Json(nullptr), stored as the text null. Writers build it like
// core::Json{{"run_id", id}, {"status", status}}.
using Details = std::optional<core::Json>;

class EventLogger {
 public:
  virtual ~EventLogger() = default;
  // Appends one event with a new "evt" identifier and created_at = now. The level is not
  // checked here; the table rejects one outside debug, info, warn, error.
  virtual core::Status Log(const core::Context& ctx, std::string_view level,
                           std::string_view category, std::string_view message,
                           const Details& details) = 0;
};

class Repository : public EventLogger {
 public:
  // store and clock must outlive the repository; clock stamps every row it writes.
  explicit Repository(db::Store& store, const core::Clock& clock = core::SystemClock())
      : store_(store), clock_(clock) {}

  core::Status Log(const core::Context& ctx, std::string_view level, std::string_view category,
                   std::string_view message, const Details& details) override;

 private:
  db::Store& store_;
  const core::Clock& clock_;
};

// Writes an event through logger, if there is one. A failure is written to log as the ERROR line
// "event log write failed" with "category", "message" and "error", and is otherwise ignored, so
// that a failed event never fails the operation that produced it.
void WriteEvent(EventLogger* logger, const core::Logger& log, const core::Context& ctx,
                std::string_view level, std::string_view category, std::string_view message,
                const Details& details);

}  // namespace lurvik::events
