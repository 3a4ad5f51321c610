#include "db/migrations.h"

#include <algorithm>

#include "core/clock.h"
#include "core/rowtime.h"
#include "db/store.h"

namespace lurvik::db {

using core::Fail;

core::Result<bool> migrationApplied(Conn& conn, std::string_view name) {
  auto stmt = conn.Prepare("SELECT 1 FROM schema_migrations WHERE name = ?");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({name}); !st) return Fail(st.error());
  return stmt->Step();
}

core::Status applyMigrations(Conn& conn, const std::vector<MigrationFile>& files) {
  auto created = conn.ExecScript(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      "name TEXT PRIMARY KEY, applied_at TEXT NOT NULL)");
  if (!created) return created;

  std::vector<const MigrationFile*> selected;
  for (const auto& f : files) {
    if (!f.isDir && f.name.ends_with(".sql")) selected.push_back(&f);
  }
  std::sort(selected.begin(), selected.end(),
            [](const MigrationFile* a, const MigrationFile* b) { return a->name < b->name; });

  for (const MigrationFile* f : selected) {
    auto applied = migrationApplied(conn, f->name);
    if (!applied) return Fail(applied.error());
    if (*applied) continue;
    if (auto st = conn.Begin(); !st) return st;
    if (auto st = conn.ExecScript(f->contents); !st) {
      (void)conn.Rollback();
      return Fail(core::Wrap(fmt::format("migration {} failed", f->name), st.error()));
    }
    auto recorded = conn.Exec("INSERT INTO schema_migrations (name, applied_at) VALUES (?, ?)",
                              {f->name, core::FormatRowTime(core::SystemClock().Now())});
    if (!recorded) {
      (void)conn.Rollback();
      return Fail(recorded.error());
    }
    if (auto st = conn.Commit(); !st) {
      (void)conn.Rollback();
      return st;
    }
  }
  return {};
}

}  // namespace lurvik::db
