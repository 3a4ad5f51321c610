#include "settings/repository.h"

#include "core/rowtime.h"
#include "core/text.h"

namespace lurvik::settings {

using core::Context;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kUpsertSQL =
    "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

constexpr std::string_view kGetSQL = "SELECT value FROM settings WHERE key = ?";

}  // namespace

Status Repository::Upsert(const Context& ctx, std::string_view key, std::string_view value) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const std::string now = core::FormatRowTime(clock_.Now());
  auto n = conn->Exec(kUpsertSQL, {key, value, now});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::string> Repository::Get(const Context& ctx, std::string_view key) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->QueryRow(kGetSQL, {key}, [](const db::Stmt& s) { return s.Text(0); });
}

Result<int64_t> Repository::GetInt64(const Context& ctx, std::string_view key, int64_t fallback) {
  auto text = Get(ctx, key);
  if (!text) {
    if (text.error().Is(ErrNotFound())) return fallback;
    return Fail(text.error());
  }
  // A corrupt number never fails a reader: it gets its default.
  return core::ParseInt64(*text).value_or(fallback);
}

Result<int64_t> Repository::GetInt(const Context& ctx, std::string_view key, int64_t fallback) {
  return GetInt64(ctx, key, fallback);
}

}  // namespace lurvik::settings
