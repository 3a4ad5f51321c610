// The maintenance worker's cycle over a real store and the real service, with a fixed clock and
// the Europe/Berlin calendar: the nightly and vacuum decisions, what each cycle logs and records,
// and the loop's start and stop.
#include "maintenance/worker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/tz.h"
#include "testutil/fake_clock.h"
#include "testutil/instant.h"
#include "testutil/temp_store.h"

namespace lurvik::maintenance {
namespace {

using core::Context;
using core::Instant;
using namespace std::chrono_literals;

using testutil::At;

// Each test gets a fresh temporary store with job_1 in it, plus repositories and a service built
// over that store. A logger parses every JSON line it receives into lines_, and a fake clock stays
// fixed at now_. A worker built by worker() reads and writes only through these members.
class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest()
      : service_(db_.store()),
        settings_(db_.store()),
        events_(db_.store()),
        logger_([this](std::string_view line) {
          // The lock is needed because the Start tests log from the worker's loop thread while the
          // test thread reads lines_ through messages() and lastLine().
          std::lock_guard lk(mu_);
          lines_.push_back(core::Json::parse(line));
        }) {
    // The runs that addOldRuns inserts all carry job_id 'job_1', and this row is what that id
    // names in jobs.
    db_.Exec(
        "INSERT INTO jobs (id, name, type, schedule, timezone, payload_json, created_at, "
        "updated_at) VALUES ('job_1', 'j', 'shell', '* * * * *', 'UTC', '{}', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }

  Worker::Options options() {
    Worker::Options o;
    // The Berlin zone makes the local day and the UTC day differ around midnight. The nightly
    // cases below depend on that difference.
    o.zone = *core::LoadLocation("Europe/Berlin");
    return o;
  }
  // A new Worker is built on every call, so the only thing carried from one RunCycle to the next
  // is what the store holds.
  Worker worker() { return Worker(logger_, service_, settings_, &events_, clock_, options()); }

  void set(std::string_view key, const std::string& value) {
    // A failed ASSERT here returns only from this helper, so the calling test still runs on.
    ASSERT_TRUE(settings_.Upsert(Context::Background(), key, value));
  }
  std::string setting(std::string_view key) {
    // A key with no row reads back as "", and AFailedStep relies on that.
    return db_.Scalar("SELECT value FROM settings WHERE key = ?", {key});
  }

  // n successful runs of job_1 that finished 60 days before the real clock (the purge's cut-off
  // is the service's own).
  void addOldRuns(int n) {
    // Without this return, n = 0 would still insert one run. The recursive CTE's anchor SELECT 1
    // always yields i = 1, and the WHERE only limits the later rows.
    if (n == 0) return;
    const std::string old = core::FormatRowTime(core::SystemClock().Now() - 24h * 60);
    // The CTE counts i from 1 to n, so n = 3 gives run_1, run_2 and run_3. ?2 fills finished_at,
    // created_at and updated_at.
    db_.Exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
        "INSERT INTO job_runs (id, job_id, scheduled_at, finished_at, status, created_at, "
        "updated_at) SELECT 'run_' || i, 'job_1', ?1, ?2, 'success', ?2, ?2 FROM k",
        {int64_t{n}, std::string_view(old)});
  }

  // "msg" of every log line, and the event messages, in order.
  std::vector<std::string> messages() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l["msg"]);
    return out;
  }
  std::vector<std::string> eventMessages() {
    // Each row becomes one string such as "info cycle_completed". Ordering by rowid keeps the rows
    // in insertion order.
    return db_.Column("SELECT level || ' ' || message FROM events ORDER BY rowid");
  }
  core::Json lastLine() {
    std::lock_guard lk(mu_);
    // When nothing has been logged, this returns a default Json instead of calling back() on an
    // empty vector.
    return lines_.empty() ? core::Json() : lines_.back();
  }

  // Declaration order matters here. db_ must be built before service_, settings_ and events_,
  // which take db_.store(). mu_ and lines_ must exist before logger_, whose callback uses them.
  testutil::TempStore db_;
  Service service_;
  settings::Repository settings_;
  events::Repository events_;
  std::mutex mu_;
  std::vector<core::Json> lines_;
  core::Logger logger_;
  const Instant now_ = At("2026-03-03T23:30:00Z");  // 00:30 on 4 March in Berlin
  // The worker reads time only from this clock, so every stored time equals now_ exactly.
  testutil::FakeClock clock_{now_};
};

// A new database holds neither maintenance setting, so the nightly purge and the vacuum are both
// due. Three runs from 60 days ago fall outside the 30-day fallback and are purged.
TEST_F(WorkerTest, FirstCycleOnANewDatabasePurgesAndVacuums) {
  set(settings::kRetentionDays, "abc");  // not a number: 30 days
  addOldRuns(3);
  worker().RunCycle(Context::Background());

  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs"), "0");
  EXPECT_EQ(setting(settings::kMaintenanceLastRunAt), "2026-03-03T23:30:00Z");
  EXPECT_EQ(setting(settings::kMaintenanceLastVacuumAt), "2026-03-03T23:30:00Z");
  EXPECT_EQ(messages(), (std::vector<std::string>{"maintenance cycle completed",
                                                  "maintenance vacuum completed"}));
  // lines_ is read here without the lock, because RunCycle has already returned on this thread.
  EXPECT_EQ(lines_[0]["nightly"], true);
  EXPECT_EQ(lines_[0]["deleted_runs"], 3);
  EXPECT_EQ(lines_[0]["cap_freed_bytes"], 0);
  EXPECT_EQ(eventMessages(),
            (std::vector<std::string>{"info cycle_completed", "info vacuum_completed"}));
  // The meta keys come out in alphabetical order, and the test compares the exact text.
  EXPECT_EQ(db_.Scalar("SELECT meta_json FROM events WHERE message = 'cycle_completed'"),
            R"({"cap_deleted_output_files":0,"cap_freed_bytes":0,"deleted_output_files":0,)"
            R"("deleted_runs":3,"nightly":true})");
  // The vacuum event carries no meta, which is stored as the JSON text null.
  EXPECT_EQ(db_.Scalar("SELECT meta_json FROM events WHERE message = 'vacuum_completed'"), "null");
}

// A cycle is due when the Berlin date of the last run differs from now_'s Berlin date of 4 March.
// For example, 23:10Z is 00:10 on 4 March locally, so it is not due, while 22:50Z is 23:50 on 3
// March, so it is due. The last vacuum is set 30 minutes back so that only the nightly decision
// changes.
TEST_F(WorkerTest, NightlyPurgeRunsOncePerLocalDay) {
  struct Case {
    std::string lastRunAt;
    bool due;
  } cases[] = {
      {"2026-03-03T23:10:00Z", false},  // 00:10 the same Berlin day (the UTC day differs)
      {"2026-03-03T22:50:00Z", true},   // 23:50 the Berlin day before (the same UTC day)
      {"2026-03-05T10:00:00Z", true},   // a later day
      {"not a time", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastRunAt);
    // Log lines and events from the previous case are cleared, but settings remain, because each
    // case sets both times afresh.
    lines_.clear();
    db_.Exec("DELETE FROM events");
    set(settings::kMaintenanceLastRunAt, c.lastRunAt);
    set(settings::kMaintenanceLastVacuumAt, "2026-03-03T23:00:00Z");
    worker().RunCycle(Context::Background());
    if (c.due) {
      EXPECT_EQ(messages(), std::vector<std::string>{"maintenance cycle completed"});
      EXPECT_EQ(lastLine()["nightly"], true);
      EXPECT_EQ(eventMessages(), std::vector<std::string>{"info cycle_completed"});
      // A due cycle overwrites the last-run time with now_.
      EXPECT_EQ(setting(settings::kMaintenanceLastRunAt), "2026-03-03T23:30:00Z");
    } else {
      // Nothing to do and nothing said about it.
      EXPECT_TRUE(messages().empty());
      EXPECT_TRUE(eventMessages().empty());
      EXPECT_EQ(setting(settings::kMaintenanceLastRunAt), c.lastRunAt);
    }
  }
}

// A vacuum follows when 10000 or more runs are deleted, or when at least 168 hours have passed
// since the last vacuum. At 9999 runs and 60 minutes, neither bound is reached.
TEST_F(WorkerTest, VacuumAfterAMassDeletionOrAWeek) {
  struct Case {
    int deletedRuns;
    std::chrono::minutes sinceVacuum;
    bool vacuums;
  } cases[] = {
      {10000, 60min, true},
      {9999, 60min, false},
      {9999, 168h, true},
      {0, 168h - 1min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.deletedRuns << " runs, " << c.sinceVacuum.count() << "m");
    lines_.clear();
    // The 0 case inserts nothing because of addOldRuns' early return.
    addOldRuns(c.deletedRuns);
    const std::string lastVacuum = core::FormatRowTime(now_ - c.sinceVacuum);
    set(settings::kMaintenanceLastVacuumAt, lastVacuum);
    // The previous case stored today's run time, which would make this cycle not due. Removing it
    // forces a purge in every case.
    db_.Exec("DELETE FROM settings WHERE key = ?", {settings::kMaintenanceLastRunAt});
    worker().RunCycle(Context::Background());
    EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs"), "0");
    EXPECT_EQ(lastLine()["msg"],
              c.vacuums ? "maintenance vacuum completed" : "maintenance cycle completed");
    EXPECT_EQ(setting(settings::kMaintenanceLastVacuumAt),
              c.vacuums ? "2026-03-03T23:30:00Z" : lastVacuum);
  }
}

// A cap of "0" makes cap enforcement fail. The cycle stops at that step, so no runs are purged and
// neither time is recorded.
TEST_F(WorkerTest, AFailedStepEndsTheCycleWithALineAndAnEvent) {
  set(settings::kMaxLogBytes, "0");
  addOldRuns(1);
  worker().RunCycle(Context::Background());
  EXPECT_EQ(messages(), std::vector<std::string>{"maintenance cap enforcement failed"});
  EXPECT_EQ(lastLine()["level"], "ERROR");
  EXPECT_EQ(lastLine()["error"], "max_bytes_must_be_positive");
  EXPECT_EQ(eventMessages(), std::vector<std::string>{"error cap_enforcement_failed"});
  EXPECT_EQ(db_.Scalar("SELECT meta_json FROM events"),
            R"({"error":"max_bytes_must_be_positive"})");
  // Neither purged nor vacuumed.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs"), "1");
  EXPECT_EQ(setting(settings::kMaintenanceLastRunAt), "");
  EXPECT_EQ(setting(settings::kMaintenanceLastVacuumAt), "");
}

// A second Start while a loop is running still reports success but starts nothing. The first cycle
// runs straight away on a new database, so it vacuums.
TEST_F(WorkerTest, StartRunsACycleAtOnceAndOneLoopOnly) {
  Worker w(logger_, service_, settings_, &events_, clock_, options());
  EXPECT_FALSE(w.Running());
  ASSERT_TRUE(w.Start(Context::Background()));
  ASSERT_TRUE(w.Start(Context::Background()));
  EXPECT_TRUE(w.Running());
  // The vacuum event is the cycle's last write.
  auto vacuums = [&] {
    return db_.Scalar("SELECT COUNT(*) FROM events WHERE message = 'vacuum_completed'");
  };
  // The poll waits at most 3000 × 10 ms, which is 30 s, for the vacuum event.
  for (int i = 0; i < 3000 && vacuums() == "0"; ++i) std::this_thread::sleep_for(10ms);
  w.Stop(Context::Background());
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(setting(settings::kMaintenanceLastVacuumAt), "2026-03-03T23:30:00Z");
  // One loop, one cycle: the interval is ten minutes.
  EXPECT_EQ(vacuums(), "1");
  w.Stop(Context::Background());  // stopped already: returns at once
}

// Stop with a cancelled context returns without waiting, yet Running() already reports false.
TEST_F(WorkerTest, StopWithAnEndedContextDoesNotWait) {
  Worker w(logger_, service_, settings_, &events_, clock_, options());
  ASSERT_TRUE(w.Start(Context::Background()));
  auto [ended, cancel] = core::WithCancel(Context::Background());
  cancel();
  w.Stop(ended);
  EXPECT_FALSE(w.Running());
  // The loop the first stop did not wait for is waited for now.
  w.Stop(Context::Background());
}

}  // namespace
}  // namespace lurvik::maintenance
