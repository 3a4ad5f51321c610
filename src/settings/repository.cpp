#include "settings/repository.h"

#include <charconv>

#include "core/rowtime.h"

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

std::optional<int64_t> ParseInt64(std::string_view text) {
  // from_chars takes a leading '-' but not '+'; strip one '+' unless a sign follows it.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Status Repository::Upsert(const Context& ctx, std::string_view key, std::string_view value) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const std::string now = core::FormatRowTime(core::Now());
  auto n = conn->Exec(kUpsertSQL, {key, value, now});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::string> Repository::Get(const Context& ctx, std::string_view key) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto stmt = conn->Prepare(kGetSQL);
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({key}); !st) return Fail(st.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound());
  return stmt->Text(0);
}

Result<int64_t> Repository::GetInt64(const Context& ctx, std::string_view key, int64_t fallback) {
  auto text = Get(ctx, key);
  if (!text) {
    if (text.error().Is(ErrNotFound())) return fallback;
    return Fail(text.error());
  }
  // A corrupt number never fails a reader: it gets its default.
  return ParseInt64(*text).value_or(fallback);
}

Result<int64_t> Repository::GetInt(const Context& ctx, std::string_view key, int64_t fallback) {
  return GetInt64(ctx, key, fallback);
}

}  // namespace lurvik::settings
