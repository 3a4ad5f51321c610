// Store owns the process's one SQLite connection (WAL journal, 5000 ms busy time-out, foreign
// keys on). Callers borrow it under a Context for one operation or one transaction: Acquire waits
// until the connection is free or the Context ends (then it fails with the Context's error), and a
// statement in progress is interrupted when the borrower's Context ends. A Conn is the borrow; it
// holds the connection until it is destroyed, and rolls back a transaction it left open.
//
// Borrows nest on the borrowing thread: while a thread holds a Conn, its further borrows join the
// same connection at once, and a transaction begun by one of them is a savepoint inside the
// holder's transaction. So a caller can make several repository operations one transaction (one
// commit) by holding a transaction around them. The Store is thread-safe; a Conn and its
// statements belong to one thread, and nested borrows end before the one they are nested in.
//
// Lifetimes: a Stmt must be destroyed before the outermost Conn of its borrow (it goes back to the
// statement cache, which only the borrower may touch); ~Conn asserts it. A moved-from Conn may only
// be destroyed. The Store must outlive every Conn and Stmt.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/migrations.h"

namespace lurvik::db {

using core::Context;
using core::Result;
using core::Status;

class Store;
class Conn;

// The sentinel for a lookup, update or delete that matched no row, shared by every repository so
// that callers test it with Error::Is through any wrapping. Never sent to API clients as such;
// handlers translate it into their own codes.
const core::Error& ErrNotFound();

// A value bound to a statement parameter. nullopt binds NULL.
using Value = std::variant<std::nullopt_t, int64_t, double, std::string_view>;

// A prepared statement borrowed from the connection's cache; reset and returned to the cache when
// destroyed, which must happen before its Conn is destroyed.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept
      : store_(other.store_), stmt_(std::exchange(other.stmt_, nullptr)), slot_(other.slot_) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Binds parameters 1..n in order.
  Status Bind(std::initializer_list<Value> values);
  // Advances to the next row: true for a row, false when done.
  Result<bool> Step();

  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt64(int col) const;

 private:
  friend class Conn;
  Stmt(Store* store, sqlite3_stmt* stmt, std::vector<sqlite3_stmt*>* slot);
  // The store rather than the Conn: a Conn may move while the statement lives, the store never
  // does.
  Store* store_;
  sqlite3_stmt* stmt_;                // null once moved from
  std::vector<sqlite3_stmt*>* slot_;  // where the statement returns to the cache
};

// What identifies the database's content: the store's own commit count and SQLite's
// data_version, which moves when another connection commits (the sqlite3 shell, another
// process). Two equal readings mean that nobody wrote in between.
struct ContentVersion {
  uint64_t commits = 0;
  int64_t dataVersion = 0;
  auto operator<=>(const ContentVersion&) const = default;
};

class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  // A statement ready to bind and step. Statements are cached by text.
  Result<Stmt> Prepare(std::string_view sql);
  // Prepares, binds and steps to the end, discarding rows. Gives the number of changed rows.
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Value> values = {});
  // Runs sql with values and gives scan(stmt) for its first row, or ErrNotFound when it gives
  // none. Further rows are not read.
  template <class Scan>
  auto QueryRow(std::string_view sql, std::initializer_list<Value> values, Scan&& scan)
      -> Result<std::invoke_result_t<Scan&, const Stmt&>>;
  // Runs sql with values and gives scan(stmt) for every row, in order.
  template <class Scan>
  auto QueryAll(std::string_view sql, std::initializer_list<Value> values, Scan&& scan)
      -> Result<std::vector<std::invoke_result_t<Scan&, const Stmt&>>>;
  // Runs SQL text that may hold several statements, without parameters.
  Status ExecScript(std::string_view sql);

  Status Begin();
  Status Commit();
  Status Rollback();

  // The content version as this borrow sees it. Nothing commits through the connection while the
  // borrow holds it, so what the borrow reads after this reflects at least this version: an answer
  // made from those reads holds for as long as the version stays.
  Result<ContentVersion> Version();

  const Context& ctx() const { return ctx_; }

  // Translates the connection's last failure into an Error. An interrupted statement reports its
  // Context's error, so a deadline is testable by identity.
  core::Error LastError(int rc) const;

 private:
  friend class Store;
  Conn(Store* store, sqlite3* db, Context ctx, int depth)
      : store_(store), db_(db), ctx_(std::move(ctx)), depth_(depth) {}
  Store* store_;
  sqlite3* db_;
  Context ctx_;
  // 0 for the borrow that holds the connection, n for one nested n deep in it.
  int depth_;
  // A nested borrow's open savepoint.
  bool savepoint_ = false;
  // The context a nested borrow replaced as the one that interrupts statements.
  std::optional<Context> outer_;
};

class Store {
 public:
  // Opens (creating if need be) the database at path after cleaning it lexically, applies the
  // connection settings, checks that the file is a readable database and applies the embedded
  // migrations. ctx bounds the check and the migrations. On failure nothing stays open.
  static Result<std::unique_ptr<Store>> OpenAndMigrate(const Context& ctx, std::string_view path);
  // As above with a specific set of migration files (for tests).
  static Result<std::unique_ptr<Store>> OpenAndMigrate(
      const Context& ctx, std::string_view path, const std::vector<MigrationFile>& migrations);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Borrows the connection; waits until it is free or ctx ends. Borrowers that wait get it in
  // the order they started waiting.
  Result<Conn> Acquire(const Context& ctx);

  // How many borrowers wait for the connection now.
  size_t Waiting();
  // Borrows the connection and begins a (deferred) transaction on it.
  Result<Conn> BeginTx(const Context& ctx);

  // Closes the connection. Later borrows fail.
  Status Close();

  const std::string& Path() const { return path_; }

  // How many transactions that wrote have committed since the store opened. A commit is counted
  // while its borrower still holds the connection, so a reading taken before a borrow is covered
  // by what that borrow reads: two equal readings mean nothing was written in between, and an
  // answer computed from a borrow stays true for as long as the count is the one read before it.
  // Any thread.
  uint64_t Commits() const { return commits_.load(std::memory_order_acquire); }

 private:
  friend class Conn;
  friend class Stmt;
  Store(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  void Release();
  // Takes the free connection for the calling thread. Needs mu_.
  Conn takeLocked(const Context& ctx);
  static int Progress(void* self);
  static int Committing(void* self);
  // The borrower's view of a failure; see Conn::LastError. Only the borrower calls it.
  core::Error lastError(int rc) const;

  sqlite3* db_;  // null once closed; guarded by mu_
  const std::string path_;
  std::mutex mu_;
  std::condition_variable freed_;
  bool busy_ = false;                // guarded by mu_
  std::thread::id holder_;           // guarded by mu_; the borrowing thread while busy_
  std::deque<uint64_t> queue_;       // guarded by mu_: waiting borrowers, first come first
  uint64_t nextWaiter_ = 0;          // guarded by mu_
  int depth_ = 0;                    // nested borrows; only the holder's thread uses it
  std::optional<Context> borrower_;  // the innermost borrow's context; only the holder reads it
  // Prepared statements by SQL text. Only the borrower touches it, so it needs no lock.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> cache_;
  // Statements taken from the cache and not yet returned. Only the borrower touches it; it must be
  // zero when the borrow ends.
  int liveStmts_ = 0;
  std::atomic<uint64_t> commits_ = 0;
};

template <class Scan>
auto Conn::QueryRow(std::string_view sql, std::initializer_list<Value> values, Scan&& scan)
    -> Result<std::invoke_result_t<Scan&, const Stmt&>> {
  auto stmt = Prepare(sql);
  if (!stmt) return core::Fail(stmt.error());
  if (auto st = stmt->Bind(values); !st) return core::Fail(st.error());
  auto row = stmt->Step();
  if (!row) return core::Fail(row.error());
  if (!*row) return core::Fail(ErrNotFound());
  return scan(std::as_const(*stmt));
}

template <class Scan>
auto Conn::QueryAll(std::string_view sql, std::initializer_list<Value> values, Scan&& scan)
    -> Result<std::vector<std::invoke_result_t<Scan&, const Stmt&>>> {
  auto stmt = Prepare(sql);
  if (!stmt) return core::Fail(stmt.error());
  if (auto st = stmt->Bind(values); !st) return core::Fail(st.error());
  std::vector<std::invoke_result_t<Scan&, const Stmt&>> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return out;
    out.push_back(scan(std::as_const(*stmt)));
  }
}

}  // namespace lurvik::db
