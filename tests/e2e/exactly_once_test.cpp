// Each activation runs once whatever the moment of a stop or a crash, on the built daemon: a kill
// right after a tick, a stop while the catch-up is still replaying an outage, two spellings of
// one database path, and a write by another program seen by the job listing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/rowtime.h"
#include "e2e/daemon_process.h"
#include "testutil/instant.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<DaemonProcess> StartDaemon(const TempDir& dir, int port,
                                           std::map<std::string, std::string> env = {}) {
  env["LURVIK_ADDR"] = "127.0.0.1:" + std::to_string(port);
  return std::make_unique<DaemonProcess>(BuiltExecutable("daemon"), std::vector<std::string>{},
                                         dir.path(), env);
}

// The first column of the first row ("" when there is none).
std::string Scalar(const std::string& db, const std::string& sql,
                   const std::vector<std::string>& params = {}) {
  auto rows = QueryDB(db, sql, params);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// Creates a job through the API and gives its identifier.
std::string CreateJob(int port, const std::string& name, const std::string& schedule) {
  nlohmann::json job = {{"name", name},
                        {"type", "shell"},
                        {"schedule", schedule},
                        {"timezone", "UTC"},
                        {"payload", {{"command", "true"}}}};
  std::string created = HttpRequestOnceListening(port, "POST", "/jobs", job.dump());
  EXPECT_NE(created.find(" 201 "), std::string::npos) << created;
  if (created.find(" 201 ") == std::string::npos) return "";
  return nlohmann::json::parse(ResponseBody(created))["id"];
}

// The SIGKILL comes right after the scheduler queued a tick, and the stored heartbeat is older
// than the tick, as it is most of the time between two heartbeats. The next start replays from
// the heartbeat, finds the run queued live for that tick, and queues nothing more for it.
TEST(ExactlyOnce, AKillRightAfterATickLeavesThatActivationOneRun) {
  TempDir dir;
  const std::string db = dir.Join("var/lurvik.db");
  int port = FreePort();
  auto first = StartDaemon(dir, port);
  ASSERT_TRUE(first->WaitForLog("daemon started", 30s)) << first->Output();
  const std::string job = CreateJob(port, "minutely", "* * * * *");
  ASSERT_FALSE(job.empty());
  ASSERT_TRUE(first->WaitForLog("scheduled run enqueued", 75s)) << first->Output();
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(15s), 128 + SIGKILL);

  const std::string live = Scalar(db, "SELECT scheduled_at FROM job_runs WHERE job_id = ?", {job});
  ASSERT_FALSE(live.empty());
  const core::Instant tick = std::chrono::floor<std::chrono::minutes>(At(live));
  ASSERT_TRUE(ExecDB(db, "UPDATE settings SET value = ? WHERE key = 'scheduler_heartbeat_at'",
                     {core::FormatRowTime(tick - 20s)}));

  auto second = StartDaemon(dir, FreePort());
  ASSERT_TRUE(second->WaitForLog("daemon started", 30s)) << second->Output();
  second->Signal(SIGTERM);
  ASSERT_EQ(second->Wait(15s), 0) << second->Output();

  // Runs scheduled from the tick up to just before the next one: the live run alone.
  EXPECT_EQ(Scalar(db,
                   "SELECT group_concat(scheduled_at) FROM job_runs WHERE job_id = ? AND "
                   "scheduled_at >= ? AND scheduled_at < ?",
                   {job, core::FormatRowTime(tick - 1s), core::FormatRowTime(tick + 59s)}),
            live);
  EXPECT_EQ(Scalar(db, "SELECT value FROM settings WHERE key = 'catchup_skipped_existing'"), "1");
}

// A stop while the catch-up replays an outage must not move the heartbeat past activations it
// has not queued. The test holds the database's write lock, so the catch-up cannot queue
// anything before the stop; once the stop has begun the lock is released, and the stop could
// write a final heartbeat if it wanted to. The next start replays the whole outage.
TEST(ExactlyOnce, AStopDuringTheCatchupKeepsTheWholeWindowForTheNextStart) {
  TempDir dir;
  const std::string db = dir.Join("var/lurvik.db");
  std::string job;
  {
    int port = FreePort();
    auto first = StartDaemon(dir, port);
    ASSERT_TRUE(first->WaitForLog("daemon started", 30s)) << first->Output();
    job = CreateJob(port, "minutely", "* * * * *");
    ASSERT_FALSE(job.empty());
    first->Signal(SIGTERM);
    ASSERT_EQ(first->Wait(15s), 0) << first->Output();
  }
  ASSERT_TRUE(ExecDB(db, "DELETE FROM job_runs"));
  const core::Instant outage =
      std::chrono::floor<std::chrono::minutes>(core::Instant(std::chrono::system_clock::now())) -
      3h + 30s;
  const std::string heartbeat = core::FormatRowTime(outage);
  ASSERT_TRUE(ExecDB(db, "UPDATE settings SET value = ? WHERE key = 'scheduler_heartbeat_at'",
                     {heartbeat}));

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    auto stopped = StartDaemon(dir, FreePort());
    bool assembled = stopped->WaitForLog("open files limit", 30s);
    stopped->Signal(SIGTERM);
    bool signalled = stopped->WaitForLog("shutdown signal received", 15s);
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_TRUE(assembled && signalled) << stopped->Output();
    EXPECT_EQ(stopped->Wait(30s), 0) << stopped->Output();
  }
  EXPECT_EQ(Scalar(db, "SELECT value FROM settings WHERE key = 'scheduler_heartbeat_at'"),
            heartbeat);

  auto next = StartDaemon(dir, FreePort());
  ASSERT_TRUE(next->WaitForLog("daemon started", 30s)) << next->Output();
  next->Signal(SIGTERM);
  ASSERT_EQ(next->Wait(15s), 0) << next->Output();
  EXPECT_EQ(Scalar(db, "SELECT value FROM settings WHERE key = 'catchup_window_start_at'"),
            heartbeat);
  // Every minute of the three hours, each once.
  EXPECT_EQ(Scalar(db,
                   "SELECT count(*) = count(DISTINCT scheduled_at) AND min(scheduled_at) = ? FROM "
                   "job_runs WHERE job_id = ? AND scheduled_at LIKE '%:00Z'",
                   {core::FormatRowTime(outage + 30s), job}),
            "1");
  EXPECT_GE(std::stoi(Scalar(db, "SELECT count(*) FROM job_runs WHERE job_id = ?", {job})), 180);
}

// The store opens the lexically cleaned path, so a path through a directory that does not exist
// names the same file, and the instance lock follows it there.
TEST(ExactlyOnce, ADatabasePathIsCleanedBeforeItIsLocked) {
  TempDir dir;
  int port = FreePort();
  auto daemon = StartDaemon(dir, port, {{"LURVIK_DB_PATH", "data//x/../lurvik.db"}});
  ASSERT_TRUE(daemon->WaitForLog("daemon started", 30s)) << daemon->Output();
  EXPECT_FALSE(
      Scalar(dir.Join("data/lurvik.db"), "SELECT count(*) FROM schema_migrations").empty());

  auto second = StartDaemon(dir, FreePort(), {{"LURVIK_DB_PATH", "data/lurvik.db"}});
  EXPECT_EQ(second->Wait(30s), 1) << second->Output();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(15s), 0) << daemon->Output();
}

// The listing keeps its last answer while nothing changes; a change made by another program
// through SQLite is a change too.
TEST(ExactlyOnce, AWriteByAnotherConnectionShowsInTheNextListing) {
  TempDir dir;
  int port = FreePort();
  auto daemon = StartDaemon(dir, port);
  ASSERT_TRUE(daemon->WaitForLog("daemon started", 30s)) << daemon->Output();
  const std::string job = CreateJob(port, "before", "0 0 1 1 *");
  ASSERT_FALSE(job.empty());
  auto names = [&] {
    auto listed = nlohmann::json::parse(ResponseBody(HttpRequest(port, "GET", "/jobs")));
    return listed["jobs"][0]["name"].get<std::string>();
  };
  ASSERT_EQ(names(), "before");
  ASSERT_EQ(names(), "before");
  ASSERT_TRUE(
      ExecDB(dir.Join("var/lurvik.db"), "UPDATE jobs SET name = 'after' WHERE id = ?", {job}));
  EXPECT_EQ(names(), "after");
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(15s), 0) << daemon->Output();
}

}  // namespace
}  // namespace lurvik::testutil
