#include "db/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testutil/temp_dir.h"

namespace lurvik::db {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testutil::TempDir;

std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto store = Store::OpenAndMigrate(Context::Background(), path);
  EXPECT_TRUE(store.has_value()) << core::ErrorText(store);
  return store ? std::move(*store) : nullptr;
}

int64_t Count(Store& store, const std::string& sql) {
  auto conn = store.Acquire(Context::Background());
  auto n = conn->QueryRow(sql, {}, [](const Stmt& s) { return s.Int64(0); });
  EXPECT_TRUE(n.has_value()) << core::ErrorText(n);
  return n.value_or(-1);
}

std::vector<std::string> Column(Store& store, const std::string& sql) {
  auto conn = store.Acquire(Context::Background());
  auto texts = conn->QueryAll(sql, {}, [](const Stmt& s) { return s.Text(0); });
  EXPECT_TRUE(texts.has_value()) << core::ErrorText(texts);
  return texts.value_or(std::vector<std::string>{});
}

TEST(Store, FreshOpenCreatesSchemaOnceAndReopenAddsNothing) {
  TempDir dir;
  std::string path = dir.Join("lurvik.db");
  {
    auto store = MustOpen(path);
    EXPECT_EQ(Column(*store, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"alert_run_marks", "alert_streaks", "events", "job_runs",
                                        "jobs", "schema_migrations", "settings"}));
    EXPECT_EQ(
        Column(*store,
               "SELECT name FROM sqlite_master WHERE type = 'index' AND name "
               "LIKE 'idx_%' ORDER BY name"),
        (std::vector<std::string>{"idx_events_category_created", "idx_events_created_at",
                                  "idx_job_runs_created_desc", "idx_job_runs_ended",
                                  "idx_job_runs_job_created_desc", "idx_job_runs_job_recent",
                                  "idx_job_runs_job_scheduled", "idx_job_runs_job_started_desc",
                                  "idx_job_runs_output_ended", "idx_job_runs_output_path",
                                  "idx_job_runs_queued_due", "idx_job_runs_status_created_desc",
                                  "idx_job_runs_status_started_desc", "idx_jobs_enabled"}));
    EXPECT_EQ(
        Column(*store, "SELECT name FROM schema_migrations ORDER BY name"),
        (std::vector<std::string>{"001_init.sql", "002_run_indexes.sql", "003_alert_state.sql"}));
    EXPECT_EQ(Column(*store, "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
    EXPECT_EQ(Count(*store, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(Count(*store, "PRAGMA busy_timeout"), 5000);
    ASSERT_TRUE(store->Close().has_value());
  }
  auto again = MustOpen(path);
  EXPECT_EQ(Count(*again, "SELECT count(*) FROM schema_migrations"), 3);
}

TEST(Store, ExistingTablesWithoutMigrationRecordAreAccepted) {
  TempDir dir;
  std::string path = dir.Join("x.db");
  {
    auto store = MustOpen(path);
    auto conn = store->Acquire(Context::Background());
    ASSERT_TRUE(conn->ExecScript("DELETE FROM schema_migrations").has_value());
  }
  auto store = MustOpen(path);
  EXPECT_EQ(Count(*store, "SELECT count(*) FROM schema_migrations"), 3);
}

TEST(Store, ConstraintsRejectBadRows) {
  TempDir dir;
  auto store = MustOpen(dir.Join("c.db"));
  auto conn = store->Acquire(Context::Background());
  const std::string job =
      "INSERT INTO jobs (id, name, type, schedule, timezone, payload_json, timeout_sec, "
      "overlap_policy, created_at, updated_at) VALUES ";
  ASSERT_TRUE(conn->ExecScript(job + "('job_ok', 'n', 'shell', '* * * * *', 'UTC', '{}', 300, "
                                     "'skip', 't', 't')")
                  .has_value());
  const std::string run =
      "INSERT INTO job_runs (id, job_id, scheduled_at, status, duration_ms, created_at, "
      "updated_at) VALUES ";
  struct Case {
    const char* what;
    std::string sql;
  } cases[] = {
      {"job type", job + "('j1', 'n', 'cron', 's', 'UTC', '{}', 300, 'skip', 't', 't')"},
      {"zero timeout", job + "('j2', 'n', 'shell', 's', 'UTC', '{}', 0, 'skip', 't', 't')"},
      {"overlap policy", job + "('j3', 'n', 'http', 's', 'UTC', '{}', 1, 'queue', 't', 't')"},
      {"enabled 2",
       "INSERT INTO jobs (id, name, type, schedule, timezone, enabled, payload_json, created_at, "
       "updated_at) VALUES ('j4', 'n', 'shell', 's', 'UTC', 2, '{}', 't', 't')"},
      {"negative retries",
       "INSERT INTO jobs (id, name, type, schedule, timezone, retry_max, payload_json, "
       "created_at, updated_at) VALUES ('j5', 'n', 'shell', 's', 'UTC', -1, '{}', 't', 't')"},
      {"missing name",
       "INSERT INTO jobs (id, type, schedule, timezone, payload_json, created_at, updated_at) "
       "VALUES ('j6', 'shell', 's', 'UTC', '{}', 't', 't')"},
      {"run status", run + "('r1', 'job_ok', 't', 'waiting', NULL, 't', 't')"},
      {"negative duration", run + "('r2', 'job_ok', 't', 'success', -1, 't', 't')"},
      {"unknown job", run + "('r3', 'job_none', 't', 'queued', NULL, 't', 't')"},
      {"event level",
       "INSERT INTO events (id, level, category, message, created_at) VALUES ('e1', 'fatal', "
       "'c', 'm', 't')"},
      {"duplicate key", job + "('job_ok', 'n', 'shell', 's', 'UTC', '{}', 1, 'skip', 't', 't')"},
  };
  for (const auto& c : cases) {
    auto st = conn->ExecScript(c.sql);
    EXPECT_FALSE(st.has_value()) << c.what;
    if (!st) {
      EXPECT_NE(st.error().Message().find("constraint failed"), std::string::npos) << c.what;
    }
  }
  // Defaults of a minimal job row.
  auto stmt = conn->Prepare(
      "SELECT enabled, timeout_sec, retry_max, retry_backoff_sec, overlap_policy FROM jobs");
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(stmt->Int64(0), 1);
  EXPECT_EQ(stmt->Int64(1), 300);
  EXPECT_EQ(stmt->Int64(2), 0);
  EXPECT_EQ(stmt->Int64(3), 10);
  EXPECT_EQ(stmt->Text(4), "skip");
}

TEST(Store, DeletingJobCascadesToRuns) {
  TempDir dir;
  auto store = MustOpen(dir.Join("f.db"));
  {
    auto conn = store->Acquire(Context::Background());
    ASSERT_TRUE(conn->ExecScript(
                        "INSERT INTO jobs (id, name, type, schedule, timezone, payload_json, "
                        "created_at, updated_at) VALUES ('j', 'n', 'shell', 's', 'UTC', '{}', 't', "
                        "'t');"
                        "INSERT INTO job_runs (id, job_id, scheduled_at, status, created_at, "
                        "updated_at) VALUES ('r1', 'j', 't', 'queued', 't', 't'), "
                        "('r2', 'j', 't', 'success', 't', 't');"
                        "DELETE FROM jobs WHERE id = 'j';")
                    .has_value());
  }
  EXPECT_EQ(Count(*store, "SELECT count(*) FROM job_runs"), 0);
}

TEST(Store, MigrationsRunInByteOrderAndIgnoreOtherEntries) {
  TempDir dir;
  auto table = [](const std::string& name) {
    return "CREATE TABLE IF NOT EXISTS seen (n TEXT); INSERT INTO seen VALUES ('" + name + "');";
  };
  std::vector<MigrationFile> files = {
      {"2_a.sql", false, table("2_a")},
      {"10_b.sql", false, table("10_b")},
      {"010_b.sql", false, table("010_b")},
      {"002_a.sql", false, table("002_a")},
      {"003_c.SQL", false, table("upper")},
      {"readme.txt", false, table("txt")},
      {"sub.sql", true, ""},
  };
  auto store = Store::OpenAndMigrate(Context::Background(), dir.Join("m.db"), files);
  ASSERT_TRUE(store.has_value()) << core::ErrorText(store);
  EXPECT_EQ(Column(**store, "SELECT n FROM seen ORDER BY rowid"),
            (std::vector<std::string>{"002_a", "010_b", "10_b", "2_a"}));
  EXPECT_EQ(Column(**store, "SELECT name FROM schema_migrations ORDER BY rowid"),
            (std::vector<std::string>{"002_a.sql", "010_b.sql", "10_b.sql", "2_a.sql"}));
}

TEST(Store, FailingMigrationLeavesNothingBehind) {
  TempDir dir;
  std::string path = dir.Join("m.db");
  std::vector<MigrationFile> files = {
      {"001_ok.sql", false, "CREATE TABLE a (x INTEGER);"},
      {"002_bad.sql", false, "CREATE TABLE b (x INTEGER); INSERT INTO nowhere VALUES (1);"},
  };
  auto store = Store::OpenAndMigrate(Context::Background(), path, files);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Message().rfind("migration 002_bad.sql failed: ", 0), 0u)
      << store.error().Message();
  ASSERT_NE(store.error().Cause(), nullptr);
  // The first file stays applied; nothing of the second remains.
  auto reopened = Store::OpenAndMigrate(Context::Background(), path, {files[0]});
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(Column(**reopened,
                   "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                   "('a', 'b') ORDER BY name"),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(Column(**reopened, "SELECT name FROM schema_migrations"),
            (std::vector<std::string>{"001_ok.sql"}));
}

// A borrower that gives the connection back and asks again at once comes after the one that was
// already waiting, so a loop of short borrows (a purge's chunks) cannot starve a request.
TEST(Store, AConnectionGivenBackGoesToTheBorrowerWaitingLongest) {
  TempDir dir;
  auto store = MustOpen(dir.Join("q.db"));
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard lk(mu);
    order.emplace_back(who);
  };
  std::optional<core::Result<Conn>> first = store->Acquire(Context::Background());
  ASSERT_TRUE(first->has_value());
  std::thread waiter([&] {
    auto conn = store->Acquire(Context::Background());
    if (conn) note("waiter");
  });
  for (auto until = std::chrono::system_clock::now() + 10s;
       store->Waiting() == 0 && std::chrono::system_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(store->Waiting(), 1u);
  first.reset();
  {
    auto again = store->Acquire(Context::Background());
    if (again) note("again");
  }
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "again"}));
}

TEST(Store, PathIsCleanedLexically) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("data").c_str(), 0755), 0);
  auto store = MustOpen(dir.Join("data//x/../lurvik.db"));
  EXPECT_EQ(store->Path(), dir.Join("data/lurvik.db"));
  struct stat st;
  EXPECT_EQ(stat(dir.Join("data/lurvik.db").c_str(), &st), 0);
}

TEST(Store, UnusableFilesFailWithoutDamage) {
  TempDir dir;
  std::string notDb = dir.Join("notes.txt");
  std::string text(4096, 'x');
  testutil::WriteFile(notDb, text);
  auto a = Store::OpenAndMigrate(Context::Background(), notDb);
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().Message().find("not a database"), std::string::npos) << a.error().Message();
  EXPECT_EQ(testutil::ReadFile(notDb), text);

  auto b = Store::OpenAndMigrate(Context::Background(), dir.path());
  EXPECT_FALSE(b.has_value());

  if (geteuid() != 0) {  // root reads anything
    std::string locked = dir.Join("locked.db");
    { MustOpen(locked); }
    chmod(locked.c_str(), 0);
    EXPECT_FALSE(Store::OpenAndMigrate(Context::Background(), locked).has_value());
  }
}

TEST(Store, BorrowBlockedBehindTransactionEndsWithItsDeadline) {
  TempDir dir;
  auto store = MustOpen(dir.Join("b.db"));
  auto tx = store->BeginTx(Context::Background());
  ASSERT_TRUE(tx.has_value());
  // Another thread waits; the holder's own thread would join its borrow instead.
  std::thread([&] {
    auto [ctx, cancel] = core::WithTimeout(Context::Background(), 50ms);
    auto blocked = store->Acquire(ctx);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().Is(core::ErrDeadlineExceeded()));
  }).join();

  // Once the transaction ends, a waiting borrower gets the connection.
  std::thread waiter([&] {
    auto conn = store->Acquire(Context::Background());
    EXPECT_TRUE(conn.has_value());
  });
  ASSERT_TRUE(tx->Commit().has_value());
  { auto released = std::move(*tx); }
  waiter.join();
}

TEST(Store, LongStatementIsInterruptedAtDeadline) {
  TempDir dir;
  auto store = MustOpen(dir.Join("l.db"));
  auto [ctx, cancel] = core::WithTimeout(Context::Background(), 100ms);
  auto conn = store->Acquire(ctx);
  ASSERT_TRUE(conn.has_value());
  auto res = conn->Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(core::ErrDeadlineExceeded())) << res.error().Message();
}

// Only a transaction that wrote and committed counts, whether it was autocommitted or begun.
TEST(Store, CommitsCountCommittedWritesOnly) {
  TempDir dir;
  auto store = MustOpen(dir.Join("c.db"));
  const std::string insert = "INSERT INTO settings (key, value, updated_at) VALUES (?, 'v', 't')";
  struct Case {
    const char* what;
    std::function<void(Store&)> act;
    uint64_t commits;
  } cases[] = {
      {"read", [](Store& s) { Count(s, "SELECT count(*) FROM settings"); }, 0},
      {"autocommit write",
       [&](Store& s) { ASSERT_TRUE(s.Acquire(Context::Background())->Exec(insert, {"a"})); }, 1},
      {"transaction of two writes",
       [&](Store& s) {
         auto tx = s.BeginTx(Context::Background());
         ASSERT_TRUE(tx->Exec(insert, {"b"}) && tx->Exec(insert, {"c"}));
         ASSERT_TRUE(tx->Commit());
       },
       1},
      {"rolled back write",
       [&](Store& s) {
         auto tx = s.BeginTx(Context::Background());
         ASSERT_TRUE(tx->Exec(insert, {"d"}));
       },
       0},
  };
  for (const Case& c : cases) {
    const uint64_t before = store->Commits();
    c.act(*store);
    EXPECT_EQ(store->Commits() - before, c.commits) << c.what;
  }
}

TEST(Store, LeftOpenTransactionRollsBack) {
  TempDir dir;
  auto store = MustOpen(dir.Join("r.db"));
  {
    auto tx = store->BeginTx(Context::Background());
    ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value, updated_at) VALUES ('k', 'v', 't')")
                    .has_value());
  }
  EXPECT_EQ(Count(*store, "SELECT count(*) FROM settings"), 0);
}

TEST(Store, BorrowsOnTheHoldingThreadJoinItsTransaction) {
  TempDir dir;
  auto store = MustOpen(dir.Join("n.db"));
  auto insert = [](Conn& c, std::string_view key) {
    return c.Exec("INSERT INTO settings (key, value, updated_at) VALUES (?, 'v', 't')", {key});
  };
  const uint64_t commits = store->Commits();
  {
    auto outer = store->BeginTx(Context::Background());
    ASSERT_TRUE(outer.has_value());
    ASSERT_TRUE(insert(*outer, "outer").has_value());
    {
      // A nested plain borrow writes into the open transaction.
      auto plain = store->Acquire(Context::Background());
      ASSERT_TRUE(plain.has_value());
      ASSERT_TRUE(insert(*plain, "plain").has_value());
    }
    {
      // A nested transaction is a savepoint: committed, it stays in the outer transaction...
      auto kept = store->BeginTx(Context::Background());
      ASSERT_TRUE(kept.has_value());
      ASSERT_TRUE(insert(*kept, "kept").has_value());
      ASSERT_TRUE(kept->Commit().has_value());
    }
    {
      // ...and left open, it takes only its own changes back.
      auto dropped = store->BeginTx(Context::Background());
      ASSERT_TRUE(insert(*dropped, "dropped").has_value());
    }
    // A nested borrow answers to its own context.
    auto [ended, cancel] = core::WithCancel(Context::Background());
    cancel();
    auto refused = store->Acquire(ended);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(core::ErrCanceled()));

    // Another thread still waits for the connection.
    std::thread([&] {
      auto [ctx, c] = core::WithTimeout(Context::Background(), 20ms);
      EXPECT_FALSE(store->Acquire(ctx).has_value());
    }).join();
    ASSERT_TRUE(outer->Commit().has_value());
  }
  EXPECT_EQ(store->Commits() - commits, 1u);  // the savepoints commit with the outer transaction
  EXPECT_EQ(Column(*store, "SELECT key FROM settings ORDER BY key"),
            (std::vector<std::string>{"kept", "outer", "plain"}));

  // An outer transaction that ends uncommitted takes its nested work with it.
  {
    auto outer = store->BeginTx(Context::Background());
    auto nested = store->BeginTx(Context::Background());
    ASSERT_TRUE(insert(*nested, "lost").has_value());
    ASSERT_TRUE(nested->Commit().has_value());
  }
  EXPECT_EQ(Count(*store, "SELECT count(*) FROM settings"), 3);
}

TEST(Store, QueryHelpers) {
  TempDir dir;
  auto store = MustOpen(dir.Join("q.db"));
  auto conn = store->Acquire(Context::Background());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ExecScript("CREATE TABLE t (k INTEGER, v TEXT)").has_value());
  auto inserted =
      conn->Exec("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, ?)", {std::string_view("c")});
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(*inserted, 3);
  auto text = [](const Stmt& s) { return s.Text(0); };

  auto all = conn->QueryAll("SELECT v FROM t WHERE k >= ? ORDER BY k", {int64_t{2}}, text);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"b", "c"}));
  auto none = conn->QueryAll("SELECT v FROM t WHERE k > 9", {}, text);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto first = conn->QueryRow("SELECT v FROM t ORDER BY k DESC", {}, text);
  EXPECT_EQ(first.value_or(""), "c");
  auto missing = conn->QueryRow("SELECT v FROM t WHERE k = ?", {int64_t{9}}, text);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));

  // Preparing and binding errors come back as errors, not as "not found".
  auto bad = conn->QueryRow("SELECT nope FROM t", {}, text);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().Is(ErrNotFound()));
  EXPECT_EQ(bad.error().Message(), "no such column: nope");
  auto tooMany = conn->QueryAll("SELECT v FROM t WHERE k = ?", {int64_t{1}, int64_t{2}}, text);
  EXPECT_FALSE(tooMany.has_value());
}

TEST(Store, StatementSurvivesTheMoveOfItsConn) {
  TempDir dir;
  auto store = MustOpen(dir.Join("m.db"));
  std::optional<Conn> holder;
  std::optional<Stmt> stmt;
  {
    auto conn = store->Acquire(Context::Background());
    ASSERT_TRUE(conn.has_value());
    auto prepared = conn->Prepare("SELECT 41 + 1");
    ASSERT_TRUE(prepared.has_value());
    stmt.emplace(std::move(*prepared));
    holder.emplace(std::move(*conn));
  }  // the moved-from Conn is gone; the borrow lives on in holder
  auto row = stmt->Step();
  ASSERT_TRUE(row.has_value()) << core::ErrorText(row);
  EXPECT_TRUE(*row);
  EXPECT_EQ(stmt->Int64(0), 42);
  stmt.reset();
  holder.reset();
  EXPECT_EQ(Count(*store, "SELECT 7"), 7);  // the borrow ended cleanly
}

#ifndef NDEBUG
TEST(StoreDeathTest, StatementOutlivingItsConnIsCaught) {
  TempDir dir;
  auto store = MustOpen(dir.Join("d.db"));
  EXPECT_DEATH(
      {
        std::optional<Stmt> stmt;
        {
          auto conn = store->Acquire(Context::Background());
          stmt.emplace(std::move(*conn->Prepare("SELECT 1")));
        }
      },
      "outlived its Conn");
}
#endif

}  // namespace
}  // namespace lurvik::db
