#include "runs/repository.h"

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/awake_clock.h"
#include "testutil/fake_clock.h"
#include "testutil/temp_store.h"

namespace lurvik::runs {
namespace {

using namespace std::chrono;
using core::Context;
using core::Instant;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

Instant At(std::string_view text) {
  auto t = core::ParseRowTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Instant{});
}

class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddJob("job_a");
    AddJob("job_b");
  }

  void AddJob(const std::string& id) {
    db_.Exec(
        "INSERT INTO jobs (id, name, type, schedule, timezone, enabled, payload_json, "
        "timeout_sec, retry_max, retry_backoff_sec, overlap_policy, created_at, updated_at) "
        "VALUES (?, 'n', 'shell', '* * * * *', 'UTC', 1, '{}', 60, 0, 0, 'skip', 'x', 'x')",
        {id});
  }

  Record MustQueue(std::string_view jobID, Instant at, int64_t attempt = 0) {
    auto r = repo_.CreateQueuedWithAttempt(ctx_, jobID, at, attempt);
    EXPECT_TRUE(r.has_value()) << core::ErrorText(r);
    return r.value_or(Record{});
  }

  // The clock every repository of the fixture reads; tests move it.
  testutil::FakeClock clock_{At("2026-03-03T18:59:54.5Z")};
  Context ctx_ = Context::Background();
  testutil::TempStore db_;
  Repository repo_{db_.store(), clock_};
};

TEST_F(RunsTest, QueuedRunIsStoredWithNoResultsAndJsonLeavesThemOut) {
  Record r = MustQueue("job_a", At("2026-03-03T19:00:00Z"), 2);
  EXPECT_THAT(r.ID, MatchesRegex("run_[0-9a-f]{24}"));
  EXPECT_EQ(r.JobID, "job_a");
  EXPECT_EQ(r.ScheduledAt, "2026-03-03T19:00:00Z");
  EXPECT_EQ(r.Status, "queued");
  EXPECT_EQ(r.Attempt, 2);
  EXPECT_EQ(r.CreatedAt, "2026-03-03T18:59:54.5Z");
  EXPECT_EQ(r.UpdatedAt, r.CreatedAt);
  EXPECT_EQ(r.ToJson().dump(),
            "{\"id\":\"" + r.ID +
                R"(","job_id":"job_a","scheduled_at":"2026-03-03T19:00:00Z","status":"queued",)"
                R"("attempt":2,"created_at":"2026-03-03T18:59:54.5Z",)"
                R"("updated_at":"2026-03-03T18:59:54.5Z"})");
}

TEST_F(RunsTest, ScheduledTimeIsStoredAsCanonicalUTCText) {
  date::zoned_time oslo{"Europe/Oslo", date::local_days{date::year{2026} / 7 / 1} + 9h + 30min};
  struct Case {
    Instant at;
    std::string want;
  } cases[] = {
      {At("2026-03-03T18:59:54Z"), "2026-03-03T18:59:54Z"},
      {At("2026-03-03T18:59:54.500Z"), "2026-03-03T18:59:54.5Z"},
      {At("2026-03-03T18:59:54Z") + 10ns, "2026-03-03T18:59:54.00000001Z"},
      {At("2026-03-03T20:59:54.25+02:00"), "2026-03-03T18:59:54.25Z"},
      {time_point_cast<nanoseconds>(oslo.get_sys_time()), "2026-07-01T07:30:00Z"},
  };
  for (const auto& c : cases) {
    Record r = MustQueue("job_a", c.at);
    EXPECT_EQ(r.ScheduledAt, c.want);
    EXPECT_EQ(db_.Scalar("SELECT scheduled_at FROM job_runs WHERE id = ?", {r.ID}), c.want);
  }
}

TEST_F(RunsTest, QueueingForAnUnknownJobFailsAndStoresNothing) {
  auto r = repo_.CreateQueuedWithAttempt(ctx_, "job_missing", At("2026-03-03T18:00:00Z"), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("FOREIGN KEY constraint failed"));
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs"), "0");
}

TEST_F(RunsTest, ExistsMatchesTheExactInstantWhateverItsOffset) {
  MustQueue("job_a", At("2026-03-03T20:00:00+02:00"));
  struct Case {
    std::string job;
    Instant at;
    bool want;
  } cases[] = {
      {"job_a", At("2026-03-03T18:00:00Z"), true},
      {"job_a", At("2026-03-03T13:00:00-05:00"), true},
      {"job_a", At("2026-03-03T18:00:00Z") + 1ns, false},
      {"job_a", At("2026-03-03T17:59:59.999999999Z"), false},
      {"job_b", At("2026-03-03T18:00:00Z"), false},
  };
  for (const auto& c : cases) {
    auto got = repo_.ExistsByJobAndScheduledAt(ctx_, c.job, c.at);
    ASSERT_TRUE(got.has_value()) << core::ErrorText(got);
    EXPECT_EQ(*got, c.want) << c.job << " " << core::FormatRowTime(c.at);
  }
}

TEST_F(RunsTest, ClaimTakesADueRunAndLeavesFutureOnesQueued) {
  auto none = repo_.ClaimNextDue(ctx_);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNoQueuedRuns()));
  EXPECT_EQ(none.error().Message(), "no_queued_runs");

  Record future = MustQueue("job_a", clock_.Now() + 1h);
  Record past = MustQueue("job_a", clock_.Now() - 1h, 1);
  clock_.Advance(1s);

  auto claimed = repo_.ClaimNextDue(ctx_);
  ASSERT_TRUE(claimed.has_value()) << core::ErrorText(claimed);
  EXPECT_EQ(claimed->ID, past.ID);
  EXPECT_EQ(claimed->Status, "running");
  EXPECT_EQ(claimed->StartedAt, "2026-03-03T18:59:55.5Z");
  EXPECT_EQ(claimed->UpdatedAt, "2026-03-03T18:59:55.5Z");
  EXPECT_EQ(claimed->CreatedAt, past.CreatedAt);
  EXPECT_EQ(claimed->Attempt, 1);
  EXPECT_FALSE(claimed->FinishedAt.has_value());
  EXPECT_EQ(db_.Scalar("SELECT status FROM job_runs WHERE id = ?", {past.ID}), "running");

  auto again = repo_.ClaimNextDue(ctx_);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrNoQueuedRuns()));
  EXPECT_EQ(db_.Scalar("SELECT status FROM job_runs WHERE id = ?", {future.ID}), "queued");
}

// Due is decided on the stored text, where a whole second sorts after the same second with a
// fraction, and a shorter fraction after a longer one it prefixes.
TEST_F(RunsTest, DueTestFollowsTextOrder) {
  struct Case {
    const char* scheduled;
    const char* clock;
    bool due;
  } cases[] = {
      {"2026-03-03T18:59:54Z", "2026-03-03T18:59:54Z", true},
      {"2026-03-03T18:59:54Z", "2026-03-03T18:59:54.5Z", false},
      {"2026-03-03T18:59:54Z", "2026-03-03T18:59:54.999999999Z", false},
      {"2026-03-03T18:59:54Z", "2026-03-03T18:59:55Z", true},
      {"2026-03-03T18:59:54.4Z", "2026-03-03T18:59:54.5Z", true},
      {"2026-03-03T18:59:54.5Z", "2026-03-03T18:59:54.55Z", false},
      {"2026-03-03T18:59:54.5Z", "2026-03-03T18:59:54.6Z", true},
  };
  for (const auto& c : cases) {
    Record r = MustQueue("job_a", At(c.scheduled));
    clock_.Set(At(c.clock));
    auto claimed = repo_.ClaimNextDue(ctx_);
    if (c.due) {
      ASSERT_TRUE(claimed.has_value()) << c.scheduled << " at " << c.clock;
      EXPECT_EQ(claimed->ID, r.ID);
    } else {
      ASSERT_FALSE(claimed.has_value()) << c.scheduled << " at " << c.clock;
      EXPECT_TRUE(claimed.error().Is(ErrNoQueuedRuns()));
      db_.Exec("DELETE FROM job_runs WHERE id = ?", {r.ID});
    }
  }
}

TEST_F(RunsTest, ClaimOrderIsDueTimeThenInsertion) {
  Record first = MustQueue("job_a", At("2026-03-03T18:00:00Z"));
  Record second = MustQueue("job_b", At("2026-03-03T18:00:00Z"));
  Record earliest = MustQueue("job_a", At("2026-03-03T17:00:00Z"));
  // Insertion order is what created_at says, not the order of the rows in the table: here the
  // second insert carries the earlier creation time.
  db_.Exec("UPDATE job_runs SET created_at = ? WHERE id = ?", {"2026-03-03T17:00:00.2Z", first.ID});
  db_.Exec("UPDATE job_runs SET created_at = ? WHERE id = ?",
           {"2026-03-03T17:00:00.1Z", second.ID});
  db_.Exec("UPDATE job_runs SET created_at = ? WHERE id = ?",
           {"2026-03-03T17:00:00.3Z", earliest.ID});

  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto r = repo_.ClaimNextDue(ctx_);
    ASSERT_TRUE(r.has_value()) << core::ErrorText(r);
    order.push_back(r->ID);
  }
  EXPECT_EQ(order, (std::vector<std::string>{earliest.ID, second.ID, first.ID}));
}

TEST_F(RunsTest, ConcurrentClaimsNeverShareARun) {
  constexpr int kRuns = 8;
  for (int i = 0; i < kRuns; ++i) MustQueue(i % 2 ? "job_a" : "job_b", clock_.Now() - 1s);
  std::vector<core::Result<Record>> got(kRuns, core::Fail("not run"));
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kRuns; ++i) {
      workers.emplace_back([&, i] { got[i] = repo_.ClaimNextDue(ctx_); });
    }
  }
  std::set<std::string> ids;
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_value()) << core::ErrorText(r);
    ids.insert(r->ID);
  }
  EXPECT_EQ(ids.size(), size_t{kRuns});
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs WHERE status = 'running'"), "8");
  EXPECT_TRUE(repo_.ClaimNextDue(ctx_).error().Is(ErrNoQueuedRuns()));
}

TEST_F(RunsTest, MarkFinishedStoresResultsAndNullsForEmptyOnes) {
  Record r = MustQueue("job_a", clock_.Now() - 1s, 3);
  ASSERT_TRUE(repo_.ClaimNextDue(ctx_).has_value());
  clock_.Set(At("2026-03-03T19:00:00Z"));

  ASSERT_TRUE(repo_.MarkFinished(ctx_, r.ID, "failed", 0, "", "", "", 0).has_value());
  EXPECT_EQ(db_.Column("SELECT quote(error_msg) || quote(output_path) || quote(output_tail) || "
                       "quote(exit_code) || quote(duration_ms) FROM job_runs WHERE id = ?",
                       {r.ID}),
            std::vector<std::string>{"NULLNULLNULL00"});

  ASSERT_TRUE(repo_.MarkFinished(ctx_, r.ID, "success", std::nullopt, "", "", "", 0).has_value());
  auto got = repo_.GetByID(ctx_, r.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Status, "success");
  EXPECT_EQ(got->FinishedAt, "2026-03-03T19:00:00Z");
  EXPECT_EQ(got->UpdatedAt, "2026-03-03T19:00:00Z");
  EXPECT_EQ(got->StartedAt, "2026-03-03T18:59:54.5Z");
  EXPECT_EQ(got->ScheduledAt, r.ScheduledAt);
  EXPECT_EQ(got->Attempt, 3);
  EXPECT_FALSE(got->ExitCode.has_value());
  EXPECT_FALSE(got->ErrorMsg.has_value());
  EXPECT_FALSE(got->OutputPath.has_value());
  EXPECT_FALSE(got->OutputTail.has_value());
  EXPECT_EQ(got->DurationMS, 0);
  auto json = got->ToJson();
  for (const char* absent : {"exit_code", "error_msg", "output_path", "output_tail"}) {
    EXPECT_FALSE(json.contains(absent)) << absent;
  }
  EXPECT_EQ(json["duration_ms"], 0);
  EXPECT_EQ(json["finished_at"], "2026-03-03T19:00:00Z");

  ASSERT_TRUE(repo_
                  .MarkFinished(ctx_, r.ID, "timed_out", -1, "command_timed_out", "/o/x.log",
                                "tail <&>", 1500)
                  .has_value());
  got = repo_.GetByID(ctx_, r.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ToJson().dump(),
            "{\"id\":\"" + r.ID +
                R"(","job_id":"job_a","scheduled_at":"2026-03-03T18:59:53.5Z",)"
                R"("started_at":"2026-03-03T18:59:54.5Z","finished_at":"2026-03-03T19:00:00Z",)"
                R"("status":"timed_out","attempt":3,"exit_code":-1,)"
                R"("error_msg":"command_timed_out","output_path":"/o/x.log",)"
                R"("output_tail":"tail <&>","duration_ms":1500,)"
                R"("created_at":"2026-03-03T18:59:54.5Z","updated_at":"2026-03-03T19:00:00Z"})");
}

TEST_F(RunsTest, MarkFinishedRejectsUnknownRunsAndBadValues) {
  Record r = MustQueue("job_a", clock_.Now());
  auto missing = repo_.MarkFinished(ctx_, "run_missing", "success", 0, "", "", "", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));

  for (auto [status, duration] : {std::pair{"success", int64_t{-1}}, {"done", int64_t{1}}}) {
    auto bad = repo_.MarkFinished(ctx_, r.ID, status, 0, "x", "", "", duration);
    ASSERT_FALSE(bad.has_value()) << status;
    EXPECT_THAT(bad.error().Message(), HasSubstr("CHECK constraint failed"));
  }
  auto unchanged = repo_.GetByID(ctx_, r.ID);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->ToJson(), r.ToJson());
}

TEST_F(RunsTest, ReadsByJobOrderByInsertion) {
  EXPECT_TRUE(repo_.GetByID(ctx_, "run_missing").error().Is(ErrNotFound()));
  EXPECT_TRUE(repo_.LatestByJob(ctx_, "job_a").error().Is(ErrNotFound()));
  auto empty = repo_.ListByJob(ctx_, "job_a");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  Record older = MustQueue("job_a", clock_.Now() - 2s);
  clock_.Advance(1s);
  Record newer = MustQueue("job_a", clock_.Now() + 1h);  // queued last, due last
  MustQueue("job_b", clock_.Now());
  // Starting and finishing the older run does not make it the latest.
  ASSERT_TRUE(repo_.ClaimNextDue(ctx_).has_value());
  clock_.Advance(1s);
  ASSERT_TRUE(repo_.MarkFinished(ctx_, older.ID, "success", 0, "", "", "", 5).has_value());

  auto latest = repo_.LatestByJob(ctx_, "job_a");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->ID, newer.ID);
  auto list = repo_.ListByJob(ctx_, "job_a");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, newer.ID);
  EXPECT_EQ((*list)[1].ID, older.ID);
  EXPECT_EQ((*list)[1].Status, "success");

  // The batched lookup agrees with the single one and leaves out jobs without runs.
  AddJob("job_none");
  auto batch = repo_.LatestOfEachJob(ctx_);
  ASSERT_TRUE(batch.has_value()) << core::ErrorText(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(batch->at("job_a").ToJson(), latest->ToJson());
  EXPECT_EQ(batch->at("job_b").ToJson(), repo_.LatestByJob(ctx_, "job_b")->ToJson());
}

// Runs of every job, newest first, filtered by statuses and job, in pages.
TEST_F(RunsTest, ListRecentMergesStatusesNewestFirst) {
  // created_at follows the clock; one run per second, statuses in turn.
  const char* statuses[] = {"failed", "success", "timed_out", "failed", "running", "success"};
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    Record r = MustQueue(i % 2 == 0 ? "job_a" : "job_b", clock_.Now());
    db_.Exec("UPDATE job_runs SET status = ? WHERE id = ?", {statuses[i], r.ID});
    ids.push_back(r.ID);
    clock_.Advance(1s);
  }
  // The listing as run indexes, newest first.
  auto list = [&](Repository::RecentFilter f) {
    auto rows = repo_.ListRecent(ctx_, f);
    EXPECT_TRUE(rows.has_value()) << core::ErrorText(rows);
    std::string out;
    for (const Record& r : rows.value_or(std::vector<Record>{})) {
      out += std::to_string(std::find(ids.begin(), ids.end(), r.ID) - ids.begin());
    }
    return out;
  };
  auto F = [](std::vector<std::string> statuses, std::optional<std::string> jobID = std::nullopt,
              std::optional<std::string> before = std::nullopt, int64_t limit = 100) {
    Repository::RecentFilter f;
    f.statuses = std::move(statuses);
    f.jobID = std::move(jobID);
    f.before = std::move(before);
    f.limit = limit;
    return f;
  };
  std::string third = core::FormatRowTime(At("2026-03-03T18:59:57.5Z"));
  struct Case {
    Repository::RecentFilter filter;
    std::string want;
  } cases[] = {
      {F({}), "543210"},
      {F({}, std::nullopt, std::nullopt, 2), "54"},
      {F({"failed"}), "30"},
      {F({"failed", "timed_out"}), "320"},
      {F({"timed_out", "failed"}, std::nullopt, std::nullopt, 2), "32"},
      {F({"queued"}), ""},
      {F({}, "job_b"), "531"},
      {F({"success"}, "job_b"), "51"},
      {F({}, std::nullopt, third), "210"},
      {F({"failed", "success"}, std::nullopt, third), "10"},
      {F({}, "job_missing"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(list(c.filter), c.want);
}

// Every form of the recent-runs statement reads through an index in the listing's order: no
// full scan of the table, no sort of its rows.
TEST_F(RunsTest, ListRecentIsServedByAnIndex) {
  auto conn = db_.store().Acquire(ctx_);
  ASSERT_TRUE(conn.has_value());
  for (bool byStatus : {false, true}) {
    for (bool byJob : {false, true}) {
      for (bool bounded : {false, true}) {
        std::string sql = Repository::RecentSQL(byStatus, byJob, bounded);
        auto stmt = conn->Prepare("EXPLAIN QUERY PLAN " + sql);
        ASSERT_TRUE(stmt.has_value()) << core::ErrorText(stmt);
        std::string plan;
        while (stmt->Step().value_or(false)) plan += stmt->Text(3) + "\n";
        SCOPED_TRACE(sql);
        EXPECT_THAT(plan, HasSubstr("USING INDEX idx_job_runs_"));
        EXPECT_THAT(plan, ::testing::Not(HasSubstr("TEMP B-TREE")));
      }
    }
  }
}

TEST_F(RunsTest, ScheduledBetweenComparesInstantsNotTexts) {
  for (auto at : {"2026-03-03T09:59:59.999Z", "2026-03-03T10:00:00Z", "2026-03-03T10:00:00.5Z",
                  "2026-03-03T10:00:01Z", "2026-03-03T10:00:01.25Z"}) {
    MustQueue("job_a", At(at));
  }
  MustQueue("job_b", At("2026-03-03T10:00:00.25Z"));
  auto texts = [&](const char* from, const char* to) {
    auto got = repo_.ScheduledBetween(ctx_, "job_a", At(from), At(to));
    EXPECT_TRUE(got.has_value()) << core::ErrorText(got);
    std::vector<std::string> out;
    for (const auto& run : got.value_or(std::vector<Repository::ScheduledRun>{})) {
      EXPECT_EQ(core::FormatRowTime(run.at), run.text);
      EXPECT_EQ(run.attempt, 0);
      out.push_back(run.text);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // "10:00:00.5Z" sorts before "10:00:00Z" as text, and after it in time: both bounds hold.
  EXPECT_EQ(texts("2026-03-03T10:00:00Z", "2026-03-03T10:00:01Z"),
            (std::vector<std::string>{"2026-03-03T10:00:00.5Z", "2026-03-03T10:00:00Z",
                                      "2026-03-03T10:00:01Z"}));
  EXPECT_EQ(texts("2026-03-03T10:00:00.5Z", "2026-03-03T10:00:00.5Z"),
            (std::vector<std::string>{"2026-03-03T10:00:00.5Z"}));
  EXPECT_EQ(texts("2026-03-03T10:00:02Z", "2026-03-03T11:00:00Z"), std::vector<std::string>{});
}

TEST_F(RunsTest, QueueBatchStoresOnCommitOnly) {
  {
    auto batch = repo_.BeginQueueBatch(ctx_);
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE(batch->Add("job_a", At("2026-03-03T10:01:00Z"), 0));
    // A failing insert leaves the batch for its owner to drop, which rolls everything back.
    EXPECT_FALSE(batch->Add("job_missing", At("2026-03-03T10:02:00Z"), 0));
  }
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs"), "0");
  // Nothing was queued, so no waiting worker is woken.
  auto soon = [] { return lurvik::core::AwakeClock::now() + 10ms; };
  EXPECT_FALSE(repo_.Due()->Wait(ctx_, soon()));

  {
    auto batch = repo_.BeginQueueBatch(ctx_);
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE(batch->Add("job_a", At("2026-03-03T10:01:00Z"), 0));
    ASSERT_TRUE(batch->Add("job_b", At("2026-03-03T11:02:00+01:00"), 3));
    ASSERT_TRUE(batch->Commit());
  }
  // The committed runs are due: one worker wakes at once, for the batch as a whole.
  EXPECT_TRUE(repo_.Due()->Wait(ctx_, soon()));
  EXPECT_FALSE(repo_.Due()->Wait(ctx_, soon()));
  EXPECT_EQ(
      db_.Column("SELECT job_id || ' ' || scheduled_at || ' ' || status || ' ' || attempt "
                 "|| ' ' || created_at FROM job_runs ORDER BY job_id"),
      (std::vector<std::string>{"job_a 2026-03-03T10:01:00Z queued 0 2026-03-03T18:59:54.5Z",
                                "job_b 2026-03-03T10:02:00Z queued 3 2026-03-03T18:59:54.5Z"}));
}

// Runs a crashed process left "running" end failed at the last moment that process was known to
// be alive, or at their start when that moment came before it, never later; every other run keeps
// its state. An unreadable start finishes at that moment with a duration of 0. The output each
// run names comes from the caller, and an empty one is stored as NULL.
TEST_F(RunsTest, FinishInterruptedEndsOnlyRunningRuns) {
  Record first = MustQueue("job_a", clock_.Now() - 1h);
  Record second = MustQueue("job_b", clock_.Now() - 1h);
  Record queued = MustQueue("job_a", clock_.Now() + 1h);
  Record done = MustQueue("job_a", clock_.Now() - 1h);
  Record future = MustQueue("job_b", clock_.Now() - 1h);
  Record garbled = MustQueue("job_b", clock_.Now() - 1h);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(repo_.ClaimNextDue(ctx_).has_value());
  db_.Exec("UPDATE job_runs SET status = 'running', started_at = ? WHERE id = ?",
           {"2026-03-03T19:30:00Z", future.ID});
  db_.Exec("UPDATE job_runs SET status = 'running', started_at = 'yesterday' WHERE id = ?",
           {garbled.ID});
  ASSERT_TRUE(repo_.MarkFinished(ctx_, done.ID, "success", 0, "", "", "", 5).has_value());
  clock_.Advance(2500ms);

  std::vector<std::string> asked;
  auto finished =
      repo_.FinishInterrupted(ctx_, At("2026-03-03T18:59:56Z"), [&](std::string_view id) {
        asked.emplace_back(id);
        if (id != first.ID) return Repository::InterruptedOutput{};
        return Repository::InterruptedOutput{"/out/" + first.ID + ".log", "last words"};
      });
  ASSERT_TRUE(finished.has_value()) << core::ErrorText(finished);
  std::map<std::string, std::string> ends;
  for (const Record& r : *finished) {
    EXPECT_EQ(r.Status, "failed") << r.ID;
    EXPECT_EQ(r.ErrorMsg, "run_interrupted") << r.ID;
    EXPECT_EQ(r.UpdatedAt, "2026-03-03T18:59:57Z") << r.ID;
    EXPECT_FALSE(r.ExitCode.has_value()) << r.ID;
    ASSERT_TRUE(r.DurationMS.has_value()) << r.ID;
    ends[r.ID] = r.FinishedAt.value_or("") + " " + std::to_string(*r.DurationMS) + " " +
                 r.OutputPath.value_or("NULL") + " " + r.OutputTail.value_or("NULL");
  }
  EXPECT_EQ(ends, (std::map<std::string, std::string>{
                      {first.ID, "2026-03-03T18:59:56Z 1500 /out/" + first.ID + ".log last words"},
                      {second.ID, "2026-03-03T18:59:56Z 1500 NULL NULL"},
                      {future.ID, "2026-03-03T19:30:00Z 0 NULL NULL"},
                      {garbled.ID, "2026-03-03T18:59:56Z 0 NULL NULL"}}));
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(db_.Scalar("SELECT status FROM job_runs WHERE id = ?", {queued.ID}), "queued");
  EXPECT_EQ(db_.Scalar("SELECT status FROM job_runs WHERE id = ?", {done.ID}), "success");

  auto again = repo_.FinishInterrupted(ctx_, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());

  // Without a heartbeat, a run finishes at its start; with an unreadable start, at now.
  Record later = MustQueue("job_a", clock_.Now() - 1h);
  Record unreadable = MustQueue("job_b", clock_.Now() - 1h);
  ASSERT_TRUE(repo_.ClaimNextDue(ctx_).has_value());
  ASSERT_TRUE(repo_.ClaimNextDue(ctx_).has_value());
  db_.Exec("UPDATE job_runs SET started_at = '' WHERE id = ?", {unreadable.ID});
  EXPECT_THAT(repo_.RunningIDs(ctx_).value_or(std::vector<std::string>{}),
              ::testing::UnorderedElementsAre(later.ID, unreadable.ID));
  clock_.Advance(1h);
  auto alone = repo_.FinishInterrupted(ctx_, std::nullopt);
  ASSERT_TRUE(alone.has_value()) << core::ErrorText(alone);
  ASSERT_EQ(alone->size(), 2u);
  for (const Record& r : *alone) {
    EXPECT_EQ(r.FinishedAt, r.ID == later.ID ? "2026-03-03T18:59:57Z" : "2026-03-03T19:59:57Z");
    EXPECT_EQ(r.DurationMS, 0);
  }
  EXPECT_TRUE(repo_.RunningIDs(ctx_).value_or(std::vector<std::string>{"x"}).empty());
}

TEST(RunStatus, OnlyTheFiveEndStatusesAreTerminal) {
  for (auto s :
       {kStatusSuccess, kStatusFailed, kStatusCancelled, kStatusTimedOut, kStatusSkippedOverlap}) {
    EXPECT_TRUE(IsTerminal(s)) << s;
  }
  for (auto s : {kStatusQueued, kStatusRunning, std::string_view("done")}) {
    EXPECT_FALSE(IsTerminal(s)) << s;
  }
}

}  // namespace
}  // namespace lurvik::runs
