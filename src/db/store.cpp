#include "db/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <thread>

#include "core/filepath.h"
#include "core/rowtime.h"

namespace lurvik::db {

using core::Error;
using core::Fail;

// How many virtual-machine steps SQLite runs between checks of the borrower's context. Small
// enough that a long statement stops within microseconds of its deadline, large enough to cost
// nothing measurable on short ones.
constexpr int kProgressSteps = 1000;

const Error& ErrNotFound() {
  static const Error err("not found");
  return err;
}

// ---- Stmt

Stmt::Stmt(Store* store, sqlite3_stmt* stmt, std::vector<sqlite3_stmt*>* slot)
    : store_(store), stmt_(stmt), slot_(slot) {
  ++store_->liveStmts_;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  slot_->push_back(stmt_);
  --store_->liveStmts_;
}

Status Stmt::Bind(std::initializer_list<Value> values) {
  int idx = 1;
  for (const Value& v : values) {
    int rc = std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullopt_t>) {
            return sqlite3_bind_null(stmt_, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt_, idx, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt_, idx, x);
          } else {
            return sqlite3_bind_text64(stmt_, idx, x.data(), x.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          }
        },
        v);
    if (rc != SQLITE_OK) return Fail(store_->lastError(rc));
    ++idx;
  }
  return {};
}

Result<bool> Stmt::Step() {
  assert(store_->borrower_ && "a statement used after its Conn");
  if (auto err = store_->borrower_->Err()) return Fail(*err);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(store_->lastError(rc));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Stmt::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

// ---- Conn

Conn::Conn(Conn&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      db_(other.db_),
      ctx_(other.ctx_),
      depth_(other.depth_),
      savepoint_(std::exchange(other.savepoint_, false)),
      outer_(std::move(other.outer_)) {}

Conn::~Conn() {
  if (store_ == nullptr) return;
  if (depth_ > 0) {
    // A nested borrow gives back only what it took: its savepoint and its context.
    (void)Rollback();
    --store_->depth_;
    store_->borrower_ = std::move(outer_);
    return;
  }
  assert(store_->liveStmts_ == 0 && "a statement outlived its Conn");
  if (sqlite3_get_autocommit(db_) == 0) {
    // A borrow that ends inside a transaction (an early return on error) rolls it back, so the
    // next borrower never inherits half a change.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  store_->Release();
}

Error Conn::LastError(int rc) const { return store_->lastError(rc); }

Result<Stmt> Conn::Prepare(std::string_view sql) {
  assert(store_ != nullptr && "a moved-from Conn used");
  auto& slot = store_->cache_[std::string(sql)];
  if (!slot.empty()) {
    sqlite3_stmt* cached = slot.back();
    slot.pop_back();
    return Stmt(store_, cached, &slot);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(LastError(rc));
  }
  if (stmt == nullptr) return Fail("empty statement");
  return Stmt(store_, stmt, &slot);
}

Result<int64_t> Conn::Exec(std::string_view sql, std::initializer_list<Value> values) {
  auto stmt = Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind(values); !st) return Fail(st.error());
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
  }
  return sqlite3_changes64(db_);
}

Result<ContentVersion> Conn::Version() {
  auto dataVersion = QueryRow("PRAGMA data_version", {}, [](const Stmt& s) { return s.Int64(0); });
  if (!dataVersion) return Fail(dataVersion.error());
  return ContentVersion{store_->Commits(), *dataVersion};
}

Status Conn::ExecScript(std::string_view sql) {
  if (auto err = ctx_.Err()) return Fail(*err);
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return {};
}

namespace {

// How many times a borrower yields the CPU, looking again each time, before it sleeps until the
// connection is given back.
constexpr int kSpinsBeforeWait = 8;

// The savepoint of the nested borrow at depth.
std::string savepoint(std::string_view verb, int depth) {
  return std::string(verb) + " lurvik_nested_" + std::to_string(depth);
}

}  // namespace

Status Conn::Begin() {
  if (depth_ == 0) return ExecScript("BEGIN");
  auto st = ExecScript(savepoint("SAVEPOINT", depth_));
  if (st) savepoint_ = true;
  return st;
}

Status Conn::Commit() {
  if (depth_ > 0) {
    if (!savepoint_) return {};
    savepoint_ = false;
    // Releasing the savepoint keeps its changes in the enclosing transaction; they are committed
    // with it, or rolled back with it.
    int rc = sqlite3_exec(db_, savepoint("RELEASE", depth_).c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Fail(LastError(rc));
    return {};
  }
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return {};
}

Status Conn::Rollback() {
  if (depth_ > 0) {
    if (!savepoint_) return {};
    savepoint_ = false;
    std::string sql = savepoint("ROLLBACK TO", depth_) + "; " + savepoint("RELEASE", depth_);
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Fail(LastError(rc));
    return {};
  }
  if (sqlite3_get_autocommit(db_) != 0) return {};
  int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return {};
}

// ---- Store

Error Store::lastError(int rc) const {
  if (rc == SQLITE_INTERRUPT && borrower_) {
    if (auto err = borrower_->Err()) return *err;
  }
  return Error(sqlite3_errmsg(db_));
}

int Store::Progress(void* self) {
  auto* store = static_cast<Store*>(self);
  return store->borrower_ && store->borrower_->Done() ? 1 : 0;
}

int Store::Committing(void* self) {
  static_cast<Store*>(self)->commits_.fetch_add(1, std::memory_order_release);
  return 0;  // go on with the commit
}

Result<std::unique_ptr<Store>> Store::OpenAndMigrate(const Context& ctx, std::string_view path) {
  return OpenAndMigrate(ctx, path, EmbeddedMigrations());
}

Result<std::unique_ptr<Store>> Store::OpenAndMigrate(const Context& ctx, std::string_view path,
                                                     const std::vector<MigrationFile>& migrations) {
  std::string cleaned = core::CleanPath(path);
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(cleaned.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return Fail(err);
  }
  std::unique_ptr<Store> store(new Store(raw, cleaned));
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_progress_handler(raw, kProgressSteps, &Store::Progress, store.get());
  sqlite3_commit_hook(raw, &Store::Committing, store.get());

  auto conn = store->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // The settings also serve as the ping: a file that is not a database, or cannot be read,
  // fails here.
  // fullfsync makes SQLite's syncs F_FULLFSYNC where the system has it (macOS), so that a commit
  // survives a power cut and not only a crash; other systems ignore both settings.
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA fullfsync = ON",
        "PRAGMA checkpoint_fullfsync = ON", "SELECT count(*) FROM sqlite_master"}) {
    if (auto st = conn->ExecScript(pragma); !st) return Fail(st.error());
  }
  if (auto st = applyMigrations(*conn, migrations); !st) return Fail(st.error());
  return store;
}

Store::~Store() { (void)Close(); }

Result<Conn> Store::Acquire(const Context& ctx) {
  // The holder usually gives the connection back within microseconds: a borrower that finds it
  // busy looks again a few times, yielding the CPU in between, before it queues.
  for (int look = 0; look <= kSpinsBeforeWait; ++look) {
    if (look > 0) std::this_thread::yield();
    std::lock_guard lk(mu_);
    if (db_ == nullptr) return Fail("sql: database is closed");
    if (busy_ && holder_ == std::this_thread::get_id()) {
      // This thread holds the connection already: the borrow nests in that one, and statements
      // made through it answer to its own context until it ends.
      if (auto err = ctx.Err()) return Fail(*err);
      Conn nested(this, db_, ctx, ++depth_);
      nested.outer_ = std::exchange(borrower_, ctx);
      return nested;
    }
    // A free connection goes to whoever waits longest: a thread that gives it back and asks again
    // at once (a purge's chunks, a busy worker) must not overtake the requests queued meanwhile.
    if (!busy_ && queue_.empty()) return takeLocked(ctx);
  }
  // Wake this waiter when its context ends. The flag is set by the callback so that ending the
  // context, which runs callbacks on the ending thread, never needs mu_ while it is held here.
  bool ended = false;
  core::Subscription wake = ctx.OnDone([&] {
    std::lock_guard l(mu_);
    ended = true;
    freed_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (db_ == nullptr) return Fail("sql: database is closed");
  if (!busy_ && queue_.empty() && !ended) return takeLocked(ctx);
  const uint64_t me = nextWaiter_++;
  queue_.push_back(me);
  freed_.wait(lk, [&] { return (!busy_ && queue_.front() == me) || ended || db_ == nullptr; });
  queue_.erase(std::find(queue_.begin(), queue_.end(), me));
  if (db_ != nullptr && !ended) return takeLocked(ctx);
  // Leaving without the connection: the next in the queue may be able to take it now.
  freed_.notify_all();
  if (db_ == nullptr) return Fail("sql: database is closed");
  return Fail(ctx.Err().value_or(core::ErrCanceled()));
}

size_t Store::Waiting() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

Conn Store::takeLocked(const Context& ctx) {
  busy_ = true;
  holder_ = std::this_thread::get_id();
  borrower_ = ctx;
  return Conn(this, db_, ctx, 0);
}

Result<Conn> Store::BeginTx(const Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return conn;
  if (auto st = conn->Begin(); !st) return Fail(st.error());
  return conn;
}

void Store::Release() {
  {
    std::lock_guard lk(mu_);
    busy_ = false;
    holder_ = {};
    borrower_.reset();
  }
  // Only the first in the queue takes it, and a condition variable cannot pick whom it wakes.
  freed_.notify_all();
}

Status Store::Close() {
  std::unique_lock lk(mu_);
  if (db_ == nullptr) return {};
  // A borrower that outlived its stop budget still uses the connection; closing it under that
  // thread would crash it, so the close is refused and the process end releases the file.
  if (busy_) return Fail("sql: database is in use");
  for (auto& [sql, stmts] : cache_) {
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
  }
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return Fail(sqlite3_errmsg(db_));
  db_ = nullptr;
  lk.unlock();
  freed_.notify_all();
  return {};
}

}  // namespace lurvik::db
