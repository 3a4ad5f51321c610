// The run endpoints over a real store, the real repositories and the real maintenance service,
// with real output files in the test's directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "api/handlers.h"
#include "api_fixture.h"
#include "core/clock.h"
#include "core/rowtime.h"
#include "maintenance/service.h"

namespace lurvik::api::testing {
namespace {

std::string daysAgo(int days) {
  return core::FormatRowTime(core::SystemClock().Now() - std::chrono::hours(24) * days);
}

// What the answer carries, from the file it streams or from memory.
std::string bodyOf(const http::Response& res) {
  if (!res.bodyFile) return res.body;
  std::string out(res.bodyFile->size(), '\0');
  EXPECT_EQ(::pread(res.bodyFile->fd(), out.data(), out.size(), 0),
            static_cast<ssize_t>(out.size()));
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class RunEndpointsTest : public ApiTest {
 protected:
  RunEndpointsTest() : maintenance_(*store_) { deps_.Maintenance = &maintenance_; }

  // Inserts a run of jobID with the given times (scheduled = created) and results.
  void addRun(const std::string& id, const std::string& jobID, const std::string& status,
              const std::string& createdAt, std::optional<std::string> startedAt = std::nullopt,
              std::optional<std::string> outputPath = std::nullopt,
              std::optional<std::string> outputTail = std::nullopt) {
    auto conn = store_->Acquire(core::Context::Background());
    ASSERT_TRUE(conn.has_value());
    auto opt = [](const std::optional<std::string>& v) -> db::Value {
      if (!v) return std::nullopt;
      return std::string_view(*v);
    };
    bool finished = status != "queued" && status != "running";
    std::optional<std::string> finishedAt;
    if (finished) finishedAt = createdAt;
    auto done = conn->Exec(
        "INSERT INTO job_runs (id, job_id, scheduled_at, started_at, finished_at, status, "
        "attempt, exit_code, output_path, output_tail, duration_ms, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?)",
        {std::string_view(id), std::string_view(jobID), std::string_view(createdAt), opt(startedAt),
         opt(finishedAt), std::string_view(status),
         finished ? db::Value(int64_t{status == "success" ? 0 : 1}) : db::Value(std::nullopt),
         opt(outputPath), opt(outputTail),
         finished ? db::Value(int64_t{12}) : db::Value(std::nullopt), std::string_view(createdAt),
         std::string_view(createdAt)});
    ASSERT_TRUE(done.has_value()) << core::ErrorText(done);
  }

  std::string addFile(const std::string& name, const std::string& content) {
    std::string path = dir_.Join(name);
    testutil::WriteFile(path, content);
    return path;
  }

  std::vector<std::string> runIDs() {
    auto conn = store_->Acquire(core::Context::Background());
    auto stmt = conn->Prepare("SELECT id FROM job_runs ORDER BY id");
    std::vector<std::string> ids;
    while (*stmt->Step()) ids.push_back(stmt->Text(0));
    return ids;
  }

  maintenance::Service maintenance_;
};

// ---- GET /jobs/{id}/runs

TEST_F(RunEndpointsTest, ListJobRunsNewestCreatedFirstWithRecordMemberOrder) {
  auto unknown = Do("GET", "/jobs/job_missing/runs");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"job_not_found\"}\n");

  std::string job = CreateJob(JobBody());
  std::string other = CreateJob(JobBody({{"name", "other"}}));
  auto empty = Do("GET", "/jobs/" + job + "/runs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, "{\"runs\":[]}\n");

  addRun("run_old", job, "failed", daysAgo(3), daysAgo(3), "/nowhere/x.log", "boom");
  addRun("run_mid", job, "success", daysAgo(2), daysAgo(2));
  addRun("run_new", job, "queued", daysAgo(1));
  addRun("run_other", other, "success", daysAgo(1));

  auto res = Do("GET", "/jobs/" + job + "/runs");
  ASSERT_EQ(res.status, 200) << res.body;
  auto runs = Body(res)["runs"];
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["id"], "run_new");
  EXPECT_EQ(runs[1]["id"], "run_mid");
  EXPECT_EQ(runs[2]["id"], "run_old");
  // Each run keeps the record's member order and leaves out its empty members.
  std::vector<std::string> keys;
  for (auto& [k, v] : runs[2].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "job_id", "scheduled_at", "started_at", "finished_at",
                                      "status", "attempt", "exit_code", "output_path",
                                      "output_tail", "duration_ms", "created_at", "updated_at"}));
  EXPECT_FALSE(runs[0].contains("started_at"));
  EXPECT_FALSE(runs[0].contains("exit_code"));
}

TEST_F(RunEndpointsTest, ListJobRunsPagesWithLimitAndBefore) {
  std::string job = CreateJob(JobBody());
  const std::string times[] = {"2026-01-01T00:00:01Z", "2026-01-01T00:00:02.5Z",
                               "2026-01-01T00:00:03Z", "2026-01-01T00:00:04Z",
                               "2026-01-01T00:00:05Z"};
  for (int i = 0; i < 5; ++i) addRun("run_" + std::to_string(i + 1), job, "success", times[i]);

  auto ids = [&](const std::string& query) {
    auto res = Do("GET", "/jobs/" + job + "/runs" + query);
    EXPECT_EQ(res.status, 200) << query << res.body;
    std::string out;
    auto body = Body(res);
    for (const auto& run : body["runs"]) out += std::string(run["id"]).substr(4);
    return out;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", "54321"},
      {"?limit=2", "54"},
      {"?limit=2&before=2026-01-01T00:00:04Z", "32"},
      {"?limit=2&before=2026-01-01T00:00:02.5Z", "1"},
      {"?before=2026-01-01T00:00:03Z", "21"},
      {"?before=2026-01-01T01:00:03.000%2B01:00", "21"},
      {"?limit=1000", "54321"},
      {"?limit=2&before=2026-01-01T00:00:01Z", ""},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(ids(query), want) << query;

  const std::pair<std::string, std::string> bad[] = {
      {"?limit=0", "limit_must_be_between_1_and_1000"},
      {"?limit=1001", "limit_must_be_between_1_and_1000"},
      {"?limit=ten", "limit_must_be_between_1_and_1000"},
      {"?limit=", "limit_must_be_between_1_and_1000"},
      {"?before=yesterday", "invalid_before"},
  };
  for (const auto& [query, code] : bad) {
    auto res = Do("GET", "/jobs/" + job + "/runs" + query);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(res.body, "{\"error\":\"" + code + "\"}\n") << query;
  }
}

// ---- GET /runs

TEST_F(RunEndpointsTest, ListRunsOfEveryJobFilteredAndPaged) {
  std::string a = CreateJob(JobBody());
  std::string b = CreateJob(JobBody({{"name", "other"}}));
  addRun("run_1", a, "failed", "2026-01-01T00:00:01Z", "2026-01-01T00:00:01Z");
  addRun("run_2", b, "success", "2026-01-01T00:00:02Z", "2026-01-01T00:00:02Z");
  addRun("run_3", b, "timed_out", "2026-01-01T00:00:03Z", "2026-01-01T00:00:03Z");
  addRun("run_4", a, "running", "2026-01-01T00:00:04Z", "2026-01-01T00:00:04Z");
  addRun("run_5", b, "failed", "2026-01-01T00:00:05Z", "2026-01-01T00:00:05Z");

  auto ids = [&](const std::string& query) {
    auto res = Do("GET", "/runs" + query);
    EXPECT_EQ(res.status, 200) << query << res.body;
    std::string out;
    auto body = Body(res);
    for (const auto& run : body["runs"]) out += std::string(run["id"]).substr(4);
    return out;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", "54321"},
      {"?status=failed", "51"},
      {"?status=failed,timed_out", "531"},
      {"?status=failed&status=timed_out&status=failed", "531"},
      {"?status=failed%2Crunning", "541"},
      {"?job_id=" + b, "532"},
      {"?job_id=" + b + "&status=failed", "5"},
      {"?job_id=job_missing", ""},
      {"?limit=2", "54"},
      {"?limit=2&before=2026-01-01T00:00:04Z", "32"},
      {"?status=failed&before=2026-01-01T00:00:05Z", "1"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(ids(query), want) << query;
  // Each run is the same record as everywhere else.
  auto one = Body(Do("GET", "/runs?limit=1"))["runs"][0];
  EXPECT_EQ(one.dump(), Body(Do("GET", "/runs/run_5")).dump());

  const std::pair<std::string, std::string> bad[] = {
      {"?status=broken", "invalid_status"},
      {"?status=failed,", "invalid_status"},
      {"?status=", "invalid_status"},
      {"?status=FAILED", "invalid_status"},
      {"?limit=0", "limit_must_be_between_1_and_1000"},
      {"?limit=1001", "limit_must_be_between_1_and_1000"},
      {"?before=yesterday", "invalid_before"},
  };
  for (const auto& [query, code] : bad) {
    auto res = Do("GET", "/runs" + query);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(res.body, "{\"error\":\"" + code + "\"}\n") << query;
  }
}

// ---- POST /jobs/{id}/runs/purge

TEST_F(RunEndpointsTest, PurgeJobRunsAnswersAndEvents) {
  std::string job = CreateJob(JobBody());
  std::string other = CreateJob(JobBody({{"name", "other"}}));
  std::string file = addFile("r1.log", "out");
  addRun("run_1", job, "success", daysAgo(5), daysAgo(5), file);
  addRun("run_2", job, "failed", daysAgo(4), daysAgo(4));
  addRun("run_3", job, "success", daysAgo(3), daysAgo(3));
  addRun("run_4", job, "cancelled", daysAgo(2), daysAgo(2));
  addRun("run_5", job, "success", daysAgo(1), daysAgo(1));
  addRun("run_x", other, "success", daysAgo(9), daysAgo(9));

  // Only successful runs count and go; the newest successful one stays.
  auto res = Do("POST", "/jobs/" + job + "/runs/purge", R"({"keep_recent":1,"success_only":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"deleted_output_files\":1,\"deleted_runs\":2}\n");
  EXPECT_EQ(runIDs(), (std::vector<std::string>{"run_2", "run_4", "run_5", "run_x"}));
  EXPECT_FALSE(exists(file));

  res = Do("POST", "/jobs/" + job + "/runs/purge", R"({"keep_recent":2})");
  EXPECT_EQ(res.body, "{\"deleted_output_files\":0,\"deleted_runs\":1}\n");
  EXPECT_EQ(runIDs(), (std::vector<std::string>{"run_4", "run_5", "run_x"}));

  // {} keeps none of any status; null members are absent.
  res = Do("POST", "/jobs/" + job + "/runs/purge", R"({"keep_recent":null})");
  EXPECT_EQ(res.body, "{\"deleted_output_files\":0,\"deleted_runs\":2}\n");
  EXPECT_EQ(runIDs(), std::vector<std::string>{"run_x"});

  std::vector<StoredEvent> purges;
  for (auto& e : Events()) {
    if (e.message == "job_run_history_purged") purges.push_back(e);
  }
  ASSERT_EQ(purges.size(), 3u);
  EXPECT_EQ(purges[0].level, "info");
  EXPECT_EQ(purges[0].category, "maintenance");
  EXPECT_EQ(purges[0].meta, (core::Json{{"job_id", job},
                                        {"keep_recent", 1},
                                        {"success_only", true},
                                        {"deleted_runs", 2},
                                        {"deleted_output_files", 1}}));
  EXPECT_EQ(purges[2].meta["keep_recent"], 0);
  EXPECT_EQ(purges[2].meta["success_only"], false);
}

TEST_F(RunEndpointsTest, PurgeJobRunsRejections) {
  std::string job = CreateJob(JobBody());
  addRun("run_1", job, "success", daysAgo(1), daysAgo(1));
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  } cases[] = {
      // The job is looked up first: an unknown job is 404 whatever the body.
      {"/jobs/job_missing/runs/purge", "not json", 404, "job_not_found"},
      {"/jobs/job_missing/runs/purge", "{}", 404, "job_not_found"},
      {"/jobs/" + job + "/runs/purge", "", 400, "invalid_json_body"},
      {"/jobs/" + job + "/runs/purge", R"({"keep_recent":"2"})", 400, "invalid_json_body"},
      {"/jobs/" + job + "/runs/purge", R"({"keep_recent":1.5})", 400, "invalid_json_body"},
      {"/jobs/" + job + "/runs/purge", R"({"keep":1})", 400, "invalid_json_body"},
      {"/jobs/" + job + "/runs/purge", R"({"keep_recent":-1})", 400,
       "keep_recent_must_be_non_negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto res = Do("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(Body(res), core::OrderedJson({{"error", c.answer}}));
  }
  EXPECT_EQ(runIDs(), std::vector<std::string>{"run_1"});
  for (auto& e : Events()) EXPECT_NE(e.message, "job_run_history_purged");
}

// ---- GET and DELETE /runs/{id}

TEST_F(RunEndpointsTest, GetRun) {
  std::string job = CreateJob(JobBody());
  addRun("run_1", job, "failed", daysAgo(1), daysAgo(1), std::nullopt, "tail text");
  auto res = Do("GET", "/runs/run_1");
  ASSERT_EQ(res.status, 200);
  auto run = Body(res);
  EXPECT_EQ(run["id"], "run_1");
  EXPECT_EQ(run["job_id"], job);
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["output_tail"], "tail text");
  EXPECT_EQ(run.begin().key(), "id");

  auto missing = Do("GET", "/runs/run_missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"run_not_found\"}\n");
}

TEST_F(RunEndpointsTest, DeleteRunAnswersCountsAndEvents) {
  std::string job = CreateJob(JobBody());
  std::string file = addFile("r1.log", "out");
  addRun("run_file", job, "failed", daysAgo(1), daysAgo(1), file);
  addRun("run_plain", job, "running", daysAgo(1), daysAgo(1));

  auto res = Do("DELETE", "/runs/run_file");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"deleted_output_files\":1,\"deleted_runs\":1}\n");
  EXPECT_FALSE(exists(file));
  // An executing run is deleted like any other.
  res = Do("DELETE", "/runs/run_plain");
  EXPECT_EQ(res.body, "{\"deleted_output_files\":0,\"deleted_runs\":1}\n");
  res = Do("DELETE", "/runs/run_plain");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"run_not_found\"}\n");

  std::vector<StoredEvent> deletions;
  for (auto& e : Events()) {
    if (e.message == "single_run_deleted") deletions.push_back(e);
  }
  ASSERT_EQ(deletions.size(), 2u);
  EXPECT_EQ(deletions[0].level, "info");
  EXPECT_EQ(deletions[0].category, "maintenance");
  EXPECT_EQ(deletions[0].meta,
            (core::Json{{"run_id", "run_file"}, {"deleted_runs", 1}, {"deleted_output_files", 1}}));
  EXPECT_EQ(deletions[1].meta["deleted_output_files"], 0);
}

// ---- GET /runs/{id}/output

TEST_F(RunEndpointsTest, OutputServesTheWholeFileElseTheTail) {
  std::string job = CreateJob(JobBody());
  std::string full(20000, 'a');
  full += "\xff end";  // bytes go out as they are, valid UTF-8 or not
  std::string file = addFile("r1.log", full);
  std::string tail = full.substr(full.size() - 100);
  addRun("run_file", job, "failed", daysAgo(2), daysAgo(2), file, tail);
  addRun("run_tail", job, "success", daysAgo(1), daysAgo(1), std::nullopt, "only the tail\n");
  addRun("run_queued", job, "queued", daysAgo(0));

  auto res = Do("GET", "/runs/run_file/output");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The file is handed to the server to stream, not read into the answer.
  ASSERT_TRUE(res.bodyFile);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(bodyOf(res), full);

  res = Do("GET", "/runs/run_tail/output");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "only the tail\n");

  res = Do("GET", "/runs/run_queued/output");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, "");

  // After the output-log cap has removed the file (and cleared the path) the tail stands in.
  auto cap = maintenance_.EnforceOutputLogCap(core::Context::Background(), 1);
  ASSERT_TRUE(cap.has_value()) << core::ErrorText(cap);
  EXPECT_EQ(cap->DeletedOutputFiles, 1);
  EXPECT_FALSE(exists(file));
  res = Do("GET", "/runs/run_file/output");
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.bodyFile);
  EXPECT_EQ(res.body, tail);

  // A path that still names a file that is gone, or a directory, gives the tail too.
  addRun("run_gone", job, "failed", daysAgo(1), daysAgo(1), dir_.Join("gone.log"), "gone tail");
  addRun("run_dir", job, "failed", daysAgo(1), daysAgo(1), dir_.path(), "dir tail");
  EXPECT_EQ(Do("GET", "/runs/run_gone/output").body, "gone tail");
  EXPECT_EQ(Do("GET", "/runs/run_dir/output").body, "dir tail");

  res = Do("GET", "/runs/run_missing/output");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"run_not_found\"}\n");
}

// ---- GET /runs/{id}/output?offset=N

// One follower's answer: its bytes, the next offset and whether the run has ended.
struct Piece {
  int status = 0;
  std::string body;
  std::string next;
  std::string ended;
  std::string size;  // Lurvik-Output-Size, "" when left out
};

class OutputFollowTest : public RunEndpointsTest {
 protected:
  OutputFollowTest() { deps_.Runner = &runner_; }

  Piece Ask(const std::string& runID, const std::string& offset) {
    auto res = Do("GET", "/runs/" + runID + "/output?offset=" + offset);
    Piece p{res.status, res.body, std::string(res.headers.Get("Lurvik-Next-Offset")),
            std::string(res.headers.Get("Lurvik-Run-Ended")),
            std::string(res.headers.Get("Lurvik-Output-Size"))};
    if (res.bodyFile) {
      p.body.assign(res.bodyFile->size(), '\0');
      EXPECT_EQ(::pread(res.bodyFile->fd(), p.body.data(), p.body.size(),
                        static_cast<off_t>(res.bodyFile->offset())),
                static_cast<ssize_t>(p.body.size()));
    }
    if (res.status == 200) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    return p;
  }

  // Asks from offset until the run has ended and an answer brings nothing, as a client does;
  // gives everything it read.
  std::string Follow(const std::string& runID, int64_t offset = 0) {
    std::string all;
    for (int i = 0; i < 100; ++i) {
      Piece p = Ask(runID, std::to_string(offset));
      EXPECT_EQ(p.status, 200);
      all += p.body;
      offset = std::stoll(p.next);
      if (p.ended == "true" && p.body.empty()) return all;
    }
    ADD_FAILURE() << "the follower never reached the end";
    return all;
  }
};

TEST_F(OutputFollowTest, ARunningRunIsReadAsItsFileGrows) {
  std::string job = CreateJob(JobBody());
  addRun("run_q", job, "queued", daysAgo(0));
  addRun("run_r", job, "running", daysAgo(0), daysAgo(0));
  std::string live = dir_.Join("run_r.log");
  runner_.livePaths["run_r"] = live;

  // Queued, and running before its command printed anything: nothing yet, not ended.
  for (std::string id : {"run_q", "run_r"}) {
    Piece p = Ask(id, "7");
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.body, "");
    EXPECT_EQ(p.next, "7");
    EXPECT_EQ(p.ended, "false");
    EXPECT_EQ(p.size, "");
  }

  testutil::WriteFile(live, "line 1\n");
  Piece p = Ask("run_r", "0");
  EXPECT_EQ(p.body, "line 1\n");
  EXPECT_EQ(p.next, "7");
  EXPECT_EQ(p.ended, "false");
  testutil::WriteFile(live, "line 1\nline 2\n");
  p = Ask("run_r", "7");
  EXPECT_EQ(p.body, "line 2\n");
  EXPECT_EQ(p.next, "14");
  p = Ask("run_r", "14");
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(p.next, "14");
  EXPECT_EQ(p.ended, "false");

  // The run fails: its file stays, and the rest reads from it; the end is said.
  Exec("UPDATE job_runs SET status = 'failed', output_path = '" + live +
       "', output_tail = 'x' WHERE id = 'run_r'");
  testutil::WriteFile(live, "line 1\nline 2\nlast\n");
  EXPECT_EQ(Follow("run_r", 14), "last\n");
  EXPECT_EQ(Follow("run_r"), "line 1\nline 2\nlast\n");

  // A large output comes a mebibyte at a time.
  std::string big(int64_t{1} << 20, 'b');
  big += "the rest";
  addRun("run_big", job, "failed", daysAgo(0), daysAgo(0), addFile("big.log", big), "rest");
  p = Ask("run_big", "0");
  EXPECT_EQ(p.size, std::to_string(big.size()));
  EXPECT_EQ(p.body.size(), size_t{1} << 20);
  EXPECT_EQ(p.next, std::to_string(1 << 20));
  EXPECT_EQ(p.ended, "true");
  EXPECT_EQ(Follow("run_big", 1 << 20), "the rest");
}

// A success removes the file: the stored tail then stands at the end of the output, where the
// runner's byte count puts it, so a follower that kept up reads on without a seam.
TEST_F(OutputFollowTest, AfterASuccessTheTailIsServedAtItsPlace) {
  std::string job = CreateJob(JobBody());
  std::string output;
  for (int i = 0; i < 2000; ++i) output += "line " + std::to_string(i) + "\n";
  const int64_t total = static_cast<int64_t>(output.size());
  std::string tail = output.substr(output.size() - 8192);
  const int64_t tailStart = total - 8192;
  addRun("run_ok", job, "success", daysAgo(0), daysAgo(0), std::nullopt, tail);
  runner_.endedBytes["run_ok"] = total;

  // A follower 100 bytes short of the end reads exactly those.
  EXPECT_EQ(Follow("run_ok", total - 100), output.substr(output.size() - 100));
  // One that fell behind the tail gets the tail; its start (next less its length) shows the gap.
  Piece p = Ask("run_ok", "10");
  EXPECT_EQ(p.body, tail);
  EXPECT_EQ(p.size, std::to_string(total));
  EXPECT_EQ(std::stoll(p.next) - static_cast<int64_t>(p.body.size()), tailStart);
  EXPECT_EQ(p.ended, "true");
  p = Ask("run_ok", std::to_string(total + 5));
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(p.next, std::to_string(total + 5));

  // Without the count (another daemon ran it) a tail that held everything is exact from 0.
  addRun("run_small", job, "success", daysAgo(0), daysAgo(0), std::nullopt, "all of it\n");
  EXPECT_EQ(Follow("run_small"), "all of it\n");
  EXPECT_EQ(Follow("run_small", 4), "of it\n");
  addRun("run_empty", job, "skipped_overlap", daysAgo(0), daysAgo(0));
  p = Ask("run_empty", "0");
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(p.next, "0");
  EXPECT_EQ(p.ended, "true");
}

// The run ends while the follower asks: the row said running, the file is gone by the time it is
// opened, and the answer comes from the run as it ended.
TEST_F(OutputFollowTest, ARunEndingDuringTheRequestIsReadAsEnded) {
  std::string job = CreateJob(JobBody());
  addRun("run_r", job, "running", daysAgo(0), daysAgo(0));
  runner_.livePaths["run_r"] = dir_.Join("run_r.log");  // never created: a success removed it
  runner_.endedBytes["run_r"] = 12;
  runner_.onLiveLookup = [this](std::string_view) {
    Exec(
        "UPDATE job_runs SET status = 'success', output_tail = 'hello world\n' WHERE id = 'run_r'");
  };
  Piece p = Ask("run_r", "6");
  EXPECT_EQ(p.body, "world\n");
  EXPECT_EQ(p.next, "12");
  EXPECT_EQ(p.ended, "true");
}

TEST_F(OutputFollowTest, RefusalsAndThePlainFormStayAsTheyWere) {
  std::string job = CreateJob(JobBody());
  addRun("run_t", job, "success", daysAgo(0), daysAgo(0), std::nullopt, "tail");
  for (std::string bad : {"-1", "abc", "", "1.5", "+3", " 3", "99999999999999999999"}) {
    auto res = Do("GET", "/runs/run_t/output?offset=" + bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, "{\"error\":\"invalid_offset\"}\n") << bad;
  }
  auto missing = Do("GET", "/runs/run_missing/output?offset=0");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"run_not_found\"}\n");
  // Without "offset" the answer is the plain one, with none of the follower's headers.
  for (std::string query : {"", "?other=1"}) {
    auto res = Do("GET", "/runs/run_t/output" + query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "tail");
    EXPECT_EQ(res.headers.Get("Lurvik-Next-Offset"), "");
    EXPECT_EQ(res.headers.Get("Lurvik-Run-Ended"), "");
  }
}

// ---- failures

// Each failed storage or service call is logged once with its fixed message and the path
// identifier, and answered 500 "internal_error" without the failure text.
TEST_F(RunEndpointsTest, FailuresAreLoggedAndAnswered500) {
  std::string job = CreateJob(JobBody());
  // Paths the service cannot remove: directories with something in them.
  for (const char* name : {"busy1", "busy2"}) {
    std::string busy = dir_.Join(name);
    ASSERT_EQ(::mkdir(busy.c_str(), 0755), 0);
    testutil::WriteFile(busy + "/inner", "x");
  }
  addRun("run_busy1", job, "failed", daysAgo(1), daysAgo(1), dir_.Join("busy1"));
  addRun("run_busy2", job, "failed", daysAgo(2), daysAgo(2), dir_.Join("busy2"));

  struct Case {
    std::string method, path, body, message, idKey, id;
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.method + " " + c.path);
    size_t before = LogLines().size();
    auto res = Do(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "{\"error\":\"internal_error\"}\n");
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), before + 1);
    const auto& line = lines.back();
    EXPECT_EQ(line["level"], "ERROR");
    EXPECT_EQ(line["msg"], c.message);
    EXPECT_EQ(line[c.idKey], c.id);
    EXPECT_FALSE(line.value("error", "").empty());
    std::vector<std::string> keys;
    for (auto& [k, v] : line.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", c.idKey, "error"}));
  };

  check({"DELETE", "/runs/run_busy1", "", "delete run failed", "run_id", "run_busy1"});
  check({"POST", "/jobs/" + job + "/runs/purge", "{}", "purge job runs failed", "job_id", job});

  Exec("DROP TABLE job_runs");
  check({"GET", "/jobs/" + job + "/runs", "", "list runs failed", "job_id", job});
  check({"GET", "/runs/run_x", "", "get run failed", "run_id", "run_x"});
  check({"GET", "/runs/run_x/output", "", "get run output failed", "run_id", "run_x"});
  check({"DELETE", "/runs/run_x", "", "delete run failed", "run_id", "run_x"});
  check({"POST", "/jobs/" + job + "/runs/purge", "{}", "purge job runs failed", "job_id", job});

  Exec("DROP TABLE jobs");
  check({"GET", "/jobs/" + job + "/runs", "", "job runs lookup failed", "job_id", job});
  check(
      {"POST", "/jobs/" + job + "/runs/purge", "{}", "job run purge lookup failed", "job_id", job});

  for (auto& e : Events()) {
    EXPECT_NE(e.message, "single_run_deleted");
    EXPECT_NE(e.message, "job_run_history_purged");
  }
}

}  // namespace
}  // namespace lurvik::api::testing
