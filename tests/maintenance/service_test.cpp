#include "maintenance/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <optional>

#include "core/clock.h"
#include "core/rowtime.h"
#include "testutil/temp_dir.h"

namespace lurvik::maintenance {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testutil::TempDir;

// A row time the given number of days (and extra hours) before now.
std::string daysAgo(int days, int hours = 0) {
  return core::FormatRowTime(core::SystemClock().Now() - std::chrono::hours(24 * days + hours));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A run row for the fixture, built with chained setters: RunRow("run_x").Created(...)...
struct RunRow {
  explicit RunRow(std::string runID) : id(std::move(runID)) {}
  RunRow& Status(std::string v) {
    status = std::move(v);
    return *this;
  }
  RunRow& Created(std::string v) {
    createdAt = std::move(v);
    return *this;
  }
  RunRow& Scheduled(std::string v) {
    scheduledAt = std::move(v);
    return *this;
  }
  RunRow& Started(std::string v) {
    startedAt = std::move(v);
    return *this;
  }
  RunRow& Finished(std::string v) {
    finishedAt = std::move(v);
    return *this;
  }
  RunRow& Output(std::string v) {
    outputPath = std::move(v);
    return *this;
  }
  RunRow& Job(std::string v) {
    jobID = std::move(v);
    return *this;
  }

  std::string id;
  std::string status = "success";
  std::string createdAt;
  std::string scheduledAt;  // createdAt when empty
  std::optional<std::string> startedAt;
  std::optional<std::string> finishedAt;
  std::optional<std::string> outputPath;
  std::string jobID = "job_a";
};

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Store::OpenAndMigrate(Context::Background(), dir_.Join("lurvik.db"));
    ASSERT_TRUE(opened.has_value()) << core::ErrorText(opened);
    store_ = std::move(*opened);
    service_.emplace(*store_);
    addJob("job_a");
    addJob("job_b");
  }

  Service& service() { return *service_; }

  void exec(const std::string& sql, std::initializer_list<db::Value> args = {}) {
    auto conn = store_->Acquire(Context::Background());
    ASSERT_TRUE(conn.has_value());
    auto done = conn->Exec(sql, args);
    ASSERT_TRUE(done.has_value()) << sql << ": " << core::ErrorText(done);
  }

  void addJob(const std::string& id) {
    std::string now = core::FormatRowTime(core::SystemClock().Now());
    exec(
        "INSERT INTO jobs (id, name, type, schedule, timezone, enabled, payload_json, "
        "timeout_sec, retry_max, retry_backoff_sec, overlap_policy, created_at, updated_at) "
        "VALUES (?, ?, 'shell', '* * * * *', 'UTC', 1, '{}', 300, 0, 10, 'skip', ?, ?)",
        {std::string_view(id), std::string_view(id), std::string_view(now), std::string_view(now)});
  }

  static db::Value opt(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return std::string_view(*v);
  }

  void addRun(const RunRow& r) {
    const std::string& scheduled = r.scheduledAt.empty() ? r.createdAt : r.scheduledAt;
    exec(
        "INSERT INTO job_runs (id, job_id, scheduled_at, started_at, finished_at, status, "
        "attempt, output_path, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
        {std::string_view(r.id), std::string_view(r.jobID), std::string_view(scheduled),
         opt(r.startedAt), opt(r.finishedAt), std::string_view(r.status), opt(r.outputPath),
         std::string_view(r.createdAt), std::string_view(r.createdAt)});
  }

  // A file of the given size in the test directory; its path.
  std::string addFile(const std::string& name, size_t size) {
    std::string path = dir_.Join(name);
    testutil::WriteFile(path, std::string(size, 'x'));
    return path;
  }

  std::vector<std::string> runIDs() {
    auto conn = store_->Acquire(Context::Background());
    auto stmt = conn->Prepare("SELECT id FROM job_runs ORDER BY id");
    std::vector<std::string> ids;
    while (*stmt->Step()) ids.push_back(stmt->Text(0));
    return ids;
  }

  std::optional<std::string> outputPathOf(const std::string& id) {
    auto conn = store_->Acquire(Context::Background());
    auto stmt = conn->Prepare("SELECT output_path FROM job_runs WHERE id = ?");
    (void)stmt->Bind({std::string_view(id)});
    EXPECT_TRUE(*stmt->Step()) << "no run " << id;
    return stmt->OptText(0);
  }

  int64_t pragma(const std::string& name) {
    auto conn = store_->Acquire(Context::Background());
    auto stmt = conn->Prepare("PRAGMA " + name);
    EXPECT_TRUE(*stmt->Step());
    return stmt->Int64(0);
  }

  TempDir dir_;
  std::unique_ptr<db::Store> store_;
  std::optional<Service> service_;
};

std::string summary(const Result<PurgeResult>& r) {
  if (!r) return "error: " + r.error().Message();
  return fmt::format("runs={} files={}", r->DeletedRuns, r->DeletedOutputFiles);
}

std::string summary(const Result<CapResult>& r) {
  if (!r) return "error: " + r.error().Message();
  return fmt::format("files={} bytes={}", r->DeletedOutputFiles, r->FreedBytes);
}

// ---- validation

template <typename T>
std::string errorText(const Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

TEST_F(MaintenanceTest, ValidationErrorsComeFirstAndTouchNothing) {
  addRun(RunRow("run_old").Status("failed").Created(daysAgo(90)));
  const Context bg = Context::Background();
  struct Case {
    const char* name;
    std::function<std::string()> call;
    const core::Error& want;
  } cases[] = {
      {"purge 0 days", [&] { return errorText(service().PurgeRuns(bg, 0, false)); },
       ErrOlderThanDaysMustBePositive()},
      {"purge -1 days", [&] { return errorText(service().PurgeRuns(bg, -1, true)); },
       ErrOlderThanDaysMustBePositive()},
      {"keep recent, blank job",
       [&] { return errorText(service().PurgeJobRunsKeepRecent(bg, " \t ", 1, false)); },
       ErrJobIDRequired()},
      {"keep recent, job of Unicode white space",
       [&] {
         return errorText(
             service().PurgeJobRunsKeepRecent(bg, "\u00a0\u3000\u2028\u0085", 1, false));
       },
       ErrJobIDRequired()},
      {"keep recent, blank job and negative keep: the job id is checked first",
       [&] { return errorText(service().PurgeJobRunsKeepRecent(bg, "  ", -1, false)); },
       ErrJobIDRequired()},
      {"keep recent -1",
       [&] { return errorText(service().PurgeJobRunsKeepRecent(bg, "job_a", -1, false)); },
       ErrKeepRecentMustBeNonNegative()},
      {"delete blank run id", [&] { return errorText(service().DeleteRunByID(bg, " \n")); },
       ErrRunIDRequired()},
      {"cap 0", [&] { return errorText(service().EnforceOutputLogCap(bg, 0)); },
       ErrMaxBytesMustBePositive()},
      {"cap -5", [&] { return errorText(service().EnforceOutputLogCap(bg, -5)); },
       ErrMaxBytesMustBePositive()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want.Message());
  }
  // Identity as well as text: callers compare by identity.
  auto err = service().PurgeJobRunsKeepRecent(bg, "job_a", -1, false);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(ErrKeepRecentMustBeNonNegative()));
  EXPECT_EQ(ErrOlderThanDaysMustBePositive().Message(), "older_than_days_must_be_positive");
  EXPECT_EQ(ErrJobIDRequired().Message(), "job_id_required");
  EXPECT_EQ(ErrKeepRecentMustBeNonNegative().Message(), "keep_recent_must_be_non_negative");
  EXPECT_EQ(ErrRunIDRequired().Message(), "run_id_required");
  EXPECT_EQ(ErrMaxBytesMustBePositive().Message(), "max_bytes_must_be_positive");
  EXPECT_EQ(runIDs(), std::vector<std::string>{"run_old"});
}

// ---- PurgeRuns

TEST_F(MaintenanceTest, PurgeRunsByAgeWithAndWithoutSuccessOnly) {
  auto fillRuns = [&] {
    addRun(RunRow("run_failed_31").Status("failed").Created(daysAgo(31, 1)).Finished(daysAgo(31)));
    addRun(
        RunRow("run_success_31").Status("success").Created(daysAgo(31, 1)).Finished(daysAgo(31)));
    addRun(RunRow("run_failed_29").Status("failed").Created(daysAgo(29, 1)).Finished(daysAgo(29)));
    // Created long ago but finished recently: judged by its finish.
    addRun(
        RunRow("run_success_recent").Status("success").Created(daysAgo(40)).Finished(daysAgo(1)));
    // Never finished: judged by its creation time.
    addRun(RunRow("run_queued_40").Status("queued").Created(daysAgo(40)));
    addRun(RunRow("run_running_40").Status("running").Created(daysAgo(40)).Started(daysAgo(40)));
    addRun(RunRow("run_queued_now").Status("queued").Created(daysAgo(0)));
  };

  fillRuns();
  EXPECT_EQ(summary(service().PurgeRuns(Context::Background(), 30, true)), "runs=1 files=0");
  EXPECT_EQ(runIDs(),
            (std::vector<std::string>{"run_failed_29", "run_failed_31", "run_queued_40",
                                      "run_queued_now", "run_running_40", "run_success_recent"}));

  EXPECT_EQ(summary(service().PurgeRuns(Context::Background(), 30, false)), "runs=3 files=0");
  EXPECT_EQ(runIDs(),
            (std::vector<std::string>{"run_failed_29", "run_queued_now", "run_success_recent"}));
}

TEST_F(MaintenanceTest, PurgeRunsRemovesOnlyFilesNoRemainingRunNames) {
  std::string shared = addFile("shared.log", 10);
  std::string own = addFile("own.log", 10);
  std::string pair = addFile("pair.log", 10);
  std::string gone = dir_.Join("gone.log");  // never written: already missing

  addRun(RunRow("run_old_shared").Created(daysAgo(40)).Finished(daysAgo(40)).Output(shared));
  addRun(RunRow("run_new_shared").Created(daysAgo(1)).Finished(daysAgo(1)).Output(shared));
  addRun(RunRow("run_old_own").Created(daysAgo(40)).Finished(daysAgo(40)).Output(own));
  addRun(RunRow("run_old_pair1").Created(daysAgo(40)).Finished(daysAgo(40)).Output(pair));
  addRun(RunRow("run_old_pair2").Created(daysAgo(41)).Finished(daysAgo(41)).Output(pair));
  addRun(RunRow("run_old_gone").Created(daysAgo(40)).Finished(daysAgo(40)).Output(gone));
  addRun(RunRow("run_old_empty").Created(daysAgo(40)).Finished(daysAgo(40)).Output(""));

  // Six runs go; own, pair (counted once) and the missing file count; shared stays named.
  EXPECT_EQ(summary(service().PurgeRuns(Context::Background(), 30, false)), "runs=6 files=3");
  EXPECT_EQ(runIDs(), std::vector<std::string>{"run_new_shared"});
  EXPECT_TRUE(exists(shared));
  EXPECT_FALSE(exists(own));
  EXPECT_FALSE(exists(pair));

  // The last run naming the shared file takes it along.
  EXPECT_EQ(summary(service().PurgeJobRunsKeepRecent(Context::Background(), "job_a", 0, false)),
            "runs=1 files=1");
  EXPECT_FALSE(exists(shared));
}

TEST_F(MaintenanceTest, PurgeRunsWithAHugeAgeDeletesNothing) {
  addRun(RunRow("run_ancient").Created("1980-01-01T00:00:00Z").Finished("1980-01-01T00:00:01Z"));
  addRun(RunRow("run_now").Created(daysAgo(0)).Finished(daysAgo(0)));
  EXPECT_EQ(summary(service().PurgeRuns(Context::Background(), std::numeric_limits<int64_t>::max(),
                                        false)),
            "runs=0 files=0");
  EXPECT_EQ(summary(service().PurgeRuns(Context::Background(), 365 * 40, false)), "runs=1 files=0");
  EXPECT_EQ(runIDs(), std::vector<std::string>{"run_now"});
}

// A file the purge cannot remove fails the operation; the rows stay deleted.
TEST_F(MaintenanceTest, PurgeReportsAFileItCannotRemove) {
  std::string busyDir = dir_.Join("busy");
  ASSERT_EQ(::mkdir(busyDir.c_str(), 0755), 0);
  testutil::WriteFile(busyDir + "/inner", "x");
  addRun(RunRow("run_dir").Created(daysAgo(40)).Finished(daysAgo(40)).Output(busyDir));
  auto r = service().DeleteRunByID(Context::Background(), "run_dir");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("remove " + busyDir + ": ")) << r.error().Message();
  EXPECT_TRUE(runIDs().empty());
}

// ---- PurgeJobRunsKeepRecent

TEST_F(MaintenanceTest, KeepRecentOrdersByStartThenScheduledThenCreation) {
  // Sort keys, newest first: e (started 1d), d (scheduled 2d), c (created 3d), b (started 4d),
  // a (created 5d). Creation alone would order them differently.
  addRun(RunRow("run_a").Created(daysAgo(5)));
  addRun(RunRow("run_b").Created(daysAgo(0, 1)).Started(daysAgo(4)).Scheduled(daysAgo(0, 1)));
  addRun(RunRow("run_c").Status("queued").Created(daysAgo(3)));
  addRun(RunRow("run_d").Status("queued").Created(daysAgo(9)).Scheduled(daysAgo(2)));
  addRun(RunRow("run_e").Created(daysAgo(8)).Started(daysAgo(1)).Scheduled(daysAgo(8)));
  addRun(RunRow("run_other_job").Created(daysAgo(50)).Job("job_b"));

  EXPECT_EQ(summary(service().PurgeJobRunsKeepRecent(Context::Background(), "job_a", 10, false)),
            "runs=0 files=0");
  EXPECT_EQ(runIDs().size(), 6u);

  EXPECT_EQ(summary(service().PurgeJobRunsKeepRecent(Context::Background(), "  job_a\t", 2, false)),
            "runs=3 files=0");
  EXPECT_EQ(runIDs(), (std::vector<std::string>{"run_d", "run_e", "run_other_job"}));

  EXPECT_EQ(summary(service().PurgeJobRunsKeepRecent(Context::Background(), "job_a", 0, false)),
            "runs=2 files=0");
  EXPECT_EQ(runIDs(), std::vector<std::string>{"run_other_job"});
}

TEST_F(MaintenanceTest, KeepRecentSuccessOnlyCountsAndDeletesOnlySuccessfulRuns) {
  std::string file = addFile("s1.log", 5);
  addRun(RunRow("run_s1").Created(daysAgo(5)).Output(file));
  addRun(RunRow("run_f2").Status("failed").Created(daysAgo(4)));
  addRun(RunRow("run_s3").Created(daysAgo(3)));
  addRun(RunRow("run_c4").Status("cancelled").Created(daysAgo(2)));
  addRun(RunRow("run_s5").Created(daysAgo(1)));
  addRun(RunRow("run_f6").Status("failed").Created(daysAgo(0)));

  EXPECT_EQ(summary(service().PurgeJobRunsKeepRecent(Context::Background(), "job_a", 1, true)),
            "runs=2 files=1");
  EXPECT_EQ(runIDs(), (std::vector<std::string>{"run_c4", "run_f2", "run_f6", "run_s5"}));
  EXPECT_FALSE(exists(file));
}

// ---- DeleteRunByID

TEST_F(MaintenanceTest, DeleteRunByID) {
  std::string shared = addFile("shared.log", 3);
  std::string own = addFile("own.log", 3);
  addRun(RunRow("run_1").Created(daysAgo(1)).Output(shared));
  addRun(RunRow("run_2").Created(daysAgo(1)).Output(shared));
  addRun(RunRow("run_3").Created(daysAgo(1)).Output(own));
  addRun(RunRow("run_4").Created(daysAgo(1)));

  auto missing = service().DeleteRunByID(Context::Background(), "run_nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(db::ErrNotFound()));

  EXPECT_EQ(summary(service().DeleteRunByID(Context::Background(), " run_1 ")), "runs=1 files=0");
  EXPECT_TRUE(exists(shared));
  EXPECT_EQ(summary(service().DeleteRunByID(Context::Background(), "run_2")), "runs=1 files=1");
  EXPECT_FALSE(exists(shared));
  EXPECT_EQ(summary(service().DeleteRunByID(Context::Background(), "run_3")), "runs=1 files=1");
  EXPECT_FALSE(exists(own));
  // White space beyond ASCII is trimmed too (a no-break space, an ideographic space).
  EXPECT_EQ(summary(service().DeleteRunByID(Context::Background(), "\u00a0run_4\u3000")),
            "runs=1 files=0");

  auto again = service().DeleteRunByID(Context::Background(), "run_4");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(db::ErrNotFound()));
}

// ---- EnforceOutputLogCap

TEST_F(MaintenanceTest, CapRemovesOldestFilesUntilWithinTheCap) {
  std::string oldest = addFile("oldest.log", 400);
  std::string middle = addFile("middle.log", 400);
  std::string newest = addFile("newest.log", 400);
  // The oldest file is named by two runs; its age is that of the earlier one.
  addRun(RunRow("run_old1").Created(daysAgo(9)).Finished(daysAgo(3)).Output(oldest));
  addRun(RunRow("run_old2").Created(daysAgo(1)).Finished(daysAgo(1)).Output(oldest));
  // Never finished, so judged by creation.
  addRun(RunRow("run_mid").Status("running").Created(daysAgo(2)).Output(middle));
  addRun(RunRow("run_new").Created(daysAgo(2)).Finished(daysAgo(0, 1)).Output(newest));

  EXPECT_EQ(summary(service().EnforceOutputLogCap(Context::Background(), 1200)), "files=0 bytes=0");
  EXPECT_TRUE(exists(oldest));

  EXPECT_EQ(summary(service().EnforceOutputLogCap(Context::Background(), 1000)),
            "files=1 bytes=400");
  EXPECT_FALSE(exists(oldest));
  EXPECT_TRUE(exists(middle));
  EXPECT_TRUE(exists(newest));
  EXPECT_EQ(outputPathOf("run_old1"), std::nullopt);
  EXPECT_EQ(outputPathOf("run_old2"), std::nullopt);
  EXPECT_EQ(outputPathOf("run_mid"), middle);
  EXPECT_EQ(runIDs().size(), 4u);  // the cap never deletes runs

  // Exactly at the cap is within it.
  EXPECT_EQ(summary(service().EnforceOutputLogCap(Context::Background(), 800)), "files=0 bytes=0");

  // A tiny cap empties the list; a named file that is already missing counts with 0 bytes.
  addRun(
      RunRow("run_gone").Created(daysAgo(20)).Finished(daysAgo(20)).Output(dir_.Join("gone.log")));
  EXPECT_EQ(summary(service().EnforceOutputLogCap(Context::Background(), 1)), "files=3 bytes=800");
  EXPECT_FALSE(exists(middle));
  EXPECT_FALSE(exists(newest));
  EXPECT_EQ(outputPathOf("run_new"), std::nullopt);
  EXPECT_EQ(outputPathOf("run_gone"), std::nullopt);
}

// Purges and the walks over the output files take their rows a chunk at a time; what they do
// over many chunks is what one pass over every row would do.
TEST_F(MaintenanceTest, PurgeCapAndUsageAcrossChunks) {
  constexpr int kOld = 2500, kRecent = 5200;
  std::vector<std::string> paths;
  {
    auto tx = store_->BeginTx(Context::Background());
    ASSERT_TRUE(tx.has_value());
    const core::Instant now = core::SystemClock().Now();
    for (int i = 0; i < kOld + kRecent; ++i) {
      const std::string id = fmt::format("run_{:05}", i);
      // Oldest first: the old ones ten days back, the rest one day back, a second apart.
      const std::string at = core::FormatRowTime(now - std::chrono::hours(i < kOld ? 240 : 24) +
                                                 std::chrono::seconds(i));
      paths.push_back(dir_.Join(id + ".log"));
      testutil::WriteFile(paths.back(), "x");
      auto n = tx->Exec(
          "INSERT INTO job_runs (id, job_id, scheduled_at, finished_at, status, attempt, "
          "output_path, created_at, updated_at) VALUES (?, 'job_a', ?, ?, 'success', 0, ?, ?, ?)",
          {std::string_view(id), std::string_view(at), std::string_view(at),
           std::string_view(paths.back()), std::string_view(at), std::string_view(at)});
      ASSERT_TRUE(n.has_value()) << core::ErrorText(n);
    }
    ASSERT_TRUE(tx->Commit().has_value());
  }
  auto usage = service().StorageUsage(Context::Background(), 7, 5);
  ASSERT_TRUE(usage.has_value()) << core::ErrorText(usage);
  EXPECT_EQ(usage->RunOutputBytes, kOld + kRecent);

  auto purged = service().PurgeRuns(Context::Background(), 5, false);
  ASSERT_TRUE(purged.has_value()) << core::ErrorText(purged);
  EXPECT_EQ(purged->DeletedRuns, kOld);
  EXPECT_EQ(purged->DeletedOutputFiles, kOld);
  EXPECT_EQ(runIDs().size(), static_cast<size_t>(kRecent));
  EXPECT_FALSE(exists(paths[kOld - 1]));
  EXPECT_TRUE(exists(paths[kOld]));

  // The cap removes all but the newest hundred, oldest first.
  EXPECT_EQ(summary(service().EnforceOutputLogCap(Context::Background(), 100)),
            fmt::format("files={0} bytes={0}", kRecent - 100));
  const int firstKept = kOld + kRecent - 100;
  EXPECT_FALSE(exists(paths[firstKept - 1]));
  EXPECT_EQ(outputPathOf(fmt::format("run_{:05}", firstKept - 1)), std::nullopt);
  EXPECT_TRUE(exists(paths[firstKept]));
  EXPECT_EQ(outputPathOf(fmt::format("run_{:05}", firstKept)), paths[firstKept]);
}

// ---- StorageUsage and sizes

TEST_F(MaintenanceTest, StorageUsageOnANewDatabase) {
  auto usage = service().StorageUsage(Context::Background(), 30, 1073741824);
  ASSERT_TRUE(usage.has_value()) << core::ErrorText(usage);
  int64_t dbBytes = pragma("page_size") * pragma("page_count");
  EXPECT_GT(dbBytes, 0);
  EXPECT_EQ(usage->DBBytes, dbBytes);
  EXPECT_EQ(usage->RunOutputBytes, 0);
  EXPECT_EQ(usage->TotalBytes, dbBytes);
  EXPECT_EQ(core::Encode(usage->ToJson()),
            fmt::format("{{\"db_bytes\":{0},\"run_output_bytes\":0,\"total_bytes\":{0},"
                        "\"retention_days\":30,\"max_log_bytes\":1073741824}}",
                        dbBytes));
}

TEST_F(MaintenanceTest, StorageUsageSumsEachExistingNamedFileOnce) {
  std::string a = addFile("a.log", 100);
  std::string b = addFile("b.log", 23);
  addFile("unnamed.log", 1000);  // no run names it
  addRun(RunRow("run_1").Created(daysAgo(1)).Output(a));
  addRun(RunRow("run_2").Created(daysAgo(1)).Output(a));
  addRun(RunRow("run_3").Created(daysAgo(1)).Output(b));
  addRun(RunRow("run_4").Created(daysAgo(1)).Output(dir_.Join("missing.log")));

  auto usage = service().StorageUsage(Context::Background(), 7, 5);
  ASSERT_TRUE(usage.has_value()) << core::ErrorText(usage);
  EXPECT_EQ(usage->RunOutputBytes, 123);
  EXPECT_EQ(usage->TotalBytes, usage->DBBytes + 123);
  EXPECT_EQ(usage->RetentionDays, 7);
  EXPECT_EQ(usage->MaxLogBytes, 5);
}

// A named path whose size cannot be read (other than because it is missing) fails the usage and
// the cap, before the cap removes anything.
TEST_F(MaintenanceTest, UnreadableSizeFailsUsageAndCap) {
  std::string plain = addFile("plain.log", 50);
  std::string bad = plain + "/child";  // "not a directory"
  addRun(RunRow("run_plain").Created(daysAgo(2)).Finished(daysAgo(2)).Output(plain));
  addRun(RunRow("run_bad").Created(daysAgo(1)).Finished(daysAgo(1)).Output(bad));

  std::string want = "stat output file " + bad + ": stat " + bad + ": not a directory";
  auto usage = service().StorageUsage(Context::Background(), 30, 1);
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error().Message(), want);
  auto cap = service().EnforceOutputLogCap(Context::Background(), 1);
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error().Message(), want);
  EXPECT_TRUE(exists(plain));
}

// ---- Vacuum and contexts

TEST_F(MaintenanceTest, VacuumAndCancelledContexts) {
  addRun(RunRow("run_1").Created(daysAgo(40)).Finished(daysAgo(40)));
  EXPECT_TRUE(service().Vacuum(Context::Background()).has_value());

  auto [ctx, cancel] = core::WithCancel(Context::Background());
  cancel();
  auto vac = service().Vacuum(ctx);
  ASSERT_FALSE(vac.has_value());
  EXPECT_TRUE(vac.error().Is(core::ErrCanceled()));
  auto purge = service().PurgeRuns(ctx, 30, false);
  ASSERT_FALSE(purge.has_value());
  EXPECT_TRUE(purge.error().Is(core::ErrCanceled()));
  EXPECT_EQ(runIDs(), std::vector<std::string>{"run_1"});
}

}  // namespace
}  // namespace lurvik::maintenance
