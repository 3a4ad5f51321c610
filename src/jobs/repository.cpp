#include "jobs/repository.h"

#include "core/rowtime.h"
#include "idgen/idgen.h"

namespace lurvik::jobs {

using core::Context;
using core::Fail;
using core::Result;
using core::Status;

namespace {

// The thirteen columns in the order scanJob reads them.
constexpr std::string_view kSelectColumns =
    "SELECT id, name, type, schedule, timezone, enabled, payload_json, timeout_sec, retry_max, "
    "retry_backoff_sec, overlap_policy, created_at, updated_at FROM jobs";

const std::string kListSQL = std::string(kSelectColumns) + " ORDER BY created_at DESC";
const std::string kGetSQL = std::string(kSelectColumns) + " WHERE id = ?";

constexpr std::string_view kListEnabledSQL =
    "SELECT id, name, schedule, timezone FROM jobs WHERE enabled = 1";

constexpr std::string_view kInsertSQL =
    "INSERT INTO jobs (id, name, type, schedule, timezone, enabled, payload_json, timeout_sec, "
    "retry_max, retry_backoff_sec, overlap_policy, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kUpdateSQL =
    "UPDATE jobs SET name = ?, type = ?, schedule = ?, timezone = ?, enabled = ?, "
    "payload_json = ?, timeout_sec = ?, retry_max = ?, retry_backoff_sec = ?, "
    "overlap_policy = ?, updated_at = ? WHERE id = ?";

constexpr std::string_view kSetEnabledSQL =
    "UPDATE jobs SET enabled = ?, updated_at = ? WHERE id = ?";

constexpr std::string_view kDeleteSQL = "DELETE FROM jobs WHERE id = ?";

Record scanJob(const db::Stmt& s) {
  Record r;
  r.ID = s.Text(0);
  r.Name = s.Text(1);
  r.Type = s.Text(2);
  r.Schedule = s.Text(3);
  r.Timezone = s.Text(4);
  r.Enabled = s.Int64(5) == 1;
  r.PayloadJSON = s.Text(6);
  r.TimeoutSec = s.Int64(7);
  r.RetryMax = s.Int64(8);
  r.RetryBackoffSec = s.Int64(9);
  r.OverlapPolicy = s.Text(10);
  r.CreatedAt = s.Text(11);
  r.UpdatedAt = s.Text(12);
  return r;
}

int64_t flag(bool b) { return b ? 1 : 0; }

// Reads one job on a connection the caller already holds, so a write and its read-back share
// one borrow.
Result<Record> getByID(db::Conn& conn, std::string_view id) {
  return conn.QueryRow(kGetSQL, {id}, scanJob);
}

}  // namespace

Result<std::vector<Record>> Repository::List(const Context& ctx) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->QueryAll(kListSQL, {}, scanJob);
}

Result<Record> Repository::GetByID(const Context& ctx, std::string_view id) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return getByID(*conn, id);
}

Result<std::vector<ScheduleJob>> Repository::ListEnabled(const Context& ctx) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->QueryAll(kListEnabledSQL, {}, [](const db::Stmt& s) {
    return ScheduleJob{s.Text(0), s.Text(1), s.Text(2), s.Text(3)};
  });
}

Result<Record> Repository::Create(const Context& ctx, const CreateInput& in) {
  auto id = idgen::New("job");
  if (!id) return Fail(id.error());
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const std::string now = core::FormatRowTime(clock_.Now());
  auto n = conn->Exec(kInsertSQL, {*id, in.Name, in.Type, in.Schedule, in.Timezone,
                                   flag(in.Enabled), in.PayloadJSON, in.TimeoutSec, in.RetryMax,
                                   in.RetryBackoff, in.OverlapPolicy, now, now});
  if (!n) return Fail(n.error());
  return getByID(*conn, *id);
}

Result<Record> Repository::Update(const Context& ctx, std::string_view id, const CreateInput& in) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const std::string now = core::FormatRowTime(clock_.Now());
  auto n = conn->Exec(kUpdateSQL,
                      {in.Name, in.Type, in.Schedule, in.Timezone, flag(in.Enabled), in.PayloadJSON,
                       in.TimeoutSec, in.RetryMax, in.RetryBackoff, in.OverlapPolicy, now, id});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrNotFound());
  return getByID(*conn, id);
}

Result<Record> Repository::SetEnabled(const Context& ctx, std::string_view id, bool enabled) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  const std::string now = core::FormatRowTime(clock_.Now());
  auto n = conn->Exec(kSetEnabledSQL, {flag(enabled), now, id});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrNotFound());
  return getByID(*conn, id);
}

Status Repository::Delete(const Context& ctx, std::string_view id) {
  auto conn = store_.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto n = conn->Exec(kDeleteSQL, {id});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrNotFound());
  return {};
}

}  // namespace lurvik::jobs
