#include "events/repository.h"

#include "core/rowtime.h"
#include "idgen/idgen.h"

namespace lurvik::events {

using core::Context;
using core::Fail;
using core::Status;

namespace {

constexpr std::string_view kInsertSQL =
    "INSERT INTO events (id, level, category, message, meta_json, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";

}  // namespace

Status Repository::Log(const Context& ctx, std::string_view level, std::string_view category,
                       std::string_view message, const Details& details) {
  auto id = idgen::New("evt");
  if (!id) return Fail(id.error());
  // core::Json keeps object keys sorted, and Encode escapes <, > and & (and replaces invalid
  // UTF-8 rather than failing), so the stored text is stable for equal details.
  std::optional<std::string> meta;
  if (details) meta = core::Encode(*details);
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // Taken once the connection is ours, so created_at follows the order of the writes.
  const std::string now = core::FormatRowTime(clock_.Now());
  db::Value metaValue = std::nullopt;
  if (meta) metaValue = std::string_view(*meta);
  auto n = conn->Exec(kInsertSQL, {*id, level, category, message, metaValue, now});
  if (!n) return Fail(n.error());
  return {};
}

void WriteEvent(EventLogger* logger, const core::Logger& log, const Context& ctx,
                std::string_view level, std::string_view category, std::string_view message,
                const Details& details) {
  if (logger == nullptr) return;
  if (auto st = logger->Log(ctx, level, category, message, details); !st) {
    log.Error("event log write failed", {{"category", std::string(category)},
                                         {"message", std::string(message)},
                                         {"error", st.error()}});
  }
}

}  // namespace lurvik::events
