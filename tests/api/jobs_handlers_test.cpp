// The job endpoints over a real store and the real repositories, with a fake scheduler and runner.
#include <gtest/gtest.h>

#include <functional>

#include "api/handlers.h"
#include "api_fixture.h"
#include "core/rowtime.h"

namespace lurvik::api::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> keysOf(const core::OrderedJson& obj) {
  std::vector<std::string> keys;
  for (auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

const std::vector<std::string> kRecordOrder = {
    "id",           "name",        "type",      "schedule",          "timezone",       "enabled",
    "payload_json", "timeout_sec", "retry_max", "retry_backoff_sec", "overlap_policy", "created_at",
    "updated_at"};

class JobsTest : public ApiTest {
 protected:
  int64_t jobCount() {
    auto list = jobs_->List(core::Context::Background());
    EXPECT_TRUE(list.has_value());
    return list ? static_cast<int64_t>(list->size()) : -1;
  }
};

TEST_F(JobsTest, ValidationCodesInRuleOrder) {
  struct Case {
    std::string body;
    std::string code;
  };
  auto with = [](core::Json overrides) { return JobBody(overrides); };
  const std::string noPayload =
      R"({"name":"n","type":"shell","schedule":"@daily","timezone":"UTC"})";
  const Case cases[] = {
      {with({{"name", nullptr}}), "name_required"},
      {with({{"name", " \t\n "}}), "name_required"},
      {with({{"name", "\xC2\xA0\xE3\x80\x80"}}), "name_required"},
      {with({{"name", ""}, {"type", "x"}, {"schedule", "bad"}, {"timezone", "Mars/Base"}}),
       "name_required"},
      {with({{"type", "Shell"}}), "type_must_be_shell_or_http"},
      {with({{"type", nullptr}}), "type_must_be_shell_or_http"},
      {with({{"type", "cron"}, {"schedule", ""}}), "type_must_be_shell_or_http"},
      {with({{"schedule", nullptr}}), "schedule_required"},
      {with({{"schedule", "   "}}), "schedule_required"},
      {with({{"schedule", "* * * * * *"}}), "invalid_schedule"},
      {with({{"schedule", "@Daily"}}), "invalid_schedule"},
      {with({{"schedule", "0 0 * * 7"}}), "invalid_schedule"},
      {with({{"schedule", "TZ=Europe/Berlin"}}), "invalid_schedule"},
      {with({{"schedule", "CRON_TZ=UTC 0 3 * * *"}}), "invalid_schedule"},
      {with({{"schedule", "TZ=UTC @daily"}}), "invalid_schedule"},
      {with({{"schedule", "bad"}, {"timezone", "Mars/Base"}}), "invalid_schedule"},
      {with({{"timezone", nullptr}}), "timezone_required"},
      {with({{"timezone", " "}}), "timezone_required"},
      {with({{"timezone", "Mars/Base"}}), "invalid_timezone"},
      {with({{"timezone", "utc"}}), "invalid_timezone"},
      {with({{"timezone", "../../etc/passwd"}}), "invalid_timezone"},
      {with({{"timezone", "/usr/share/zoneinfo/UTC"}}), "invalid_timezone"},
      {with({{"timezone", "Europe/../UTC"}}), "invalid_timezone"},
      {with({{"timezone", "Mars/Base"}, {"timeout_sec", 0}}), "invalid_timezone"},
      {noPayload, "payload_must_be_valid_json"},
      {R"({"name":"n","type":"shell","schedule":"@daily","timezone":"UTC","timeout_sec":0})",
       "payload_must_be_valid_json"},
      {with({{"timeout_sec", 0}}), "timeout_sec_must_be_positive"},
      {with({{"timeout_sec", -5}, {"retry_max", -1}}), "timeout_sec_must_be_positive"},
      {with({{"retry_max", -1}}), "retry_max_must_be_non_negative"},
      {with({{"retry_backoff_sec", -1}}), "retry_backoff_sec_must_be_non_negative"},
      {with({{"retry_backoff_sec", -1}, {"overlap_policy", "never"}}),
       "retry_backoff_sec_must_be_non_negative"},
      {with({{"overlap_policy", "never"}}), "overlap_policy_must_be_skip_or_allow"},
      {with({{"overlap_policy", "Skip"}}), "overlap_policy_must_be_skip_or_allow"},
      // Bodies that do not decode.
      {"", "invalid_json_body"},
      {with({{"extra", 1}}), "invalid_json_body"},
      {with({{"timeout_sec", 1.5}}), "invalid_json_body"},
      {with({{"enabled", "yes"}}), "invalid_json_body"},
      {with({{"name", 7}}), "invalid_json_body"},
  };
  for (const Case& c : cases) {
    for (std::string method : {"POST", "PUT"}) {
      auto res = Do(method, method == "POST" ? "/jobs" : "/jobs/job_missing", c.body);
      EXPECT_EQ(res.status, 400) << method << " " << c.body;
      EXPECT_EQ(res.body, "{\"error\":\"" + c.code + "\"}\n") << method << " " << c.body;
    }
  }
  EXPECT_EQ(jobCount(), 0);
  EXPECT_EQ(scheduler_.reloads, 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(JobsTest, CreateTrimsAppliesDefaultsAndAnswersTheRecord) {
  auto res = Do("POST", "/jobs",
                R"({"Name":"  nightly\u00a0 ","type":" shell ","schedule":"  @every 90s ",)"
                R"("timezone":" Europe/Berlin ","payload":{},"timeout_sec":null,)"
                R"("overlap_policy":"  allow "})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  auto job = Body(res);
  EXPECT_EQ(keysOf(job), kRecordOrder);
  EXPECT_EQ(job["name"], "nightly");
  EXPECT_EQ(job["type"], "shell");
  EXPECT_EQ(job["schedule"], "@every 90s");
  EXPECT_EQ(job["timezone"], "Europe/Berlin");
  EXPECT_EQ(job["enabled"], true);
  EXPECT_EQ(job["timeout_sec"], 300);
  EXPECT_EQ(job["retry_max"], 0);
  EXPECT_EQ(job["retry_backoff_sec"], 10);
  EXPECT_EQ(job["overlap_policy"], "allow");
  EXPECT_EQ(job["created_at"], job["updated_at"]);
  EXPECT_TRUE(job["id"].get<std::string>().starts_with("job_"));
  EXPECT_EQ(scheduler_.reloads, 1);

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].category, "job_lifecycle");
  EXPECT_EQ(events[0].message, "job_created");
  EXPECT_EQ(events[0].meta,
            core::Json({{"job_id", job["id"]}, {"name", "nightly"}, {"type", "shell"}}));

  // An empty overlap policy means "skip"; the machine's own zone is accepted.
  auto other = Body(Do(
      "POST", "/jobs",
      JobBody(
          {{"overlap_policy", ""}, {"timezone", "Local"}, {"enabled", false}, {"retry_max", 2}})));
  EXPECT_EQ(other["overlap_policy"], "skip");
  EXPECT_EQ(other["timezone"], "Local");
  EXPECT_EQ(other["enabled"], false);
  EXPECT_EQ(other["retry_max"], 2);
}

TEST_F(JobsTest, PayloadIsKeptByteForByte) {
  const std::string payload = "{\"command\" :  \"echo  a\\n\",\n  \"x\": [1,  2]\t}";
  auto res = Do("POST", "/jobs",
                "{\"name\":\"p\",\"type\":\"shell\",\"schedule\":\"@hourly\",\"timezone\":\"UTC\","
                "\"payload\":\n  " +
                    payload + "  \n}");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(Body(res)["payload_json"], payload);
  auto stored = jobs_->GetByID(core::Context::Background(), Body(res)["id"].get<std::string>());
  EXPECT_EQ(stored->PayloadJSON, payload);

  auto nullPayload = Do("POST", "/jobs", JobBody({{"payload", nullptr}}));
  ASSERT_EQ(nullPayload.status, 201);
  EXPECT_EQ(Body(nullPayload)["payload_json"], "null");
}

TEST_F(JobsTest, ReplaceIsAFullReplacement) {
  std::string id = CreateJob(JobBody({{"timeout_sec", 60}, {"retry_max", 3}}));
  auto created = *jobs_->GetByID(core::Context::Background(), id);
  ASSERT_EQ(Do("POST", "/jobs/" + id + "/pause").status, 200);

  auto res = Do("PUT", "/jobs/" + id, JobBody({{"name", "renamed"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto job = Body(res);
  EXPECT_EQ(keysOf(job), kRecordOrder);
  EXPECT_EQ(job["name"], "renamed");
  EXPECT_EQ(job["enabled"], true);
  EXPECT_EQ(job["timeout_sec"], 300);
  EXPECT_EQ(job["retry_max"], 0);
  EXPECT_EQ(job["created_at"], created.CreatedAt);
  EXPECT_GE(job["updated_at"].get<std::string>(), created.UpdatedAt);

  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].message, "job_updated");
  EXPECT_EQ(events[2].level, "info");
  EXPECT_EQ(events[2].meta, core::Json({{"job_id", id}}));
  EXPECT_EQ(scheduler_.reloads, 3);

  // A valid body for an unknown job: 404 (an invalid one is a 400, see the validation table).
  auto missing = Do("PUT", "/jobs/job_missing", JobBody());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"job_not_found\"}\n");
  EXPECT_EQ(Do("PUT", "/jobs/job_missing", "{").status, 400);
}

TEST_F(JobsTest, PauseResumeAndDelete) {
  std::string id = CreateJob(JobBody());
  auto paused = Do("POST", "/jobs/" + id + "/pause", "ignored body {");
  ASSERT_EQ(paused.status, 200);
  EXPECT_EQ(keysOf(Body(paused)), kRecordOrder);
  EXPECT_EQ(Body(paused)["enabled"], false);
  auto resumed = Do("POST", "/jobs/" + id + "/resume");
  ASSERT_EQ(resumed.status, 200);
  EXPECT_EQ(Body(resumed)["enabled"], true);

  auto deleted = Do("DELETE", "/jobs/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(deleted.headers.Has("Content-Type"));
  EXPECT_EQ(Do("DELETE", "/jobs/" + id).body, "{\"error\":\"job_not_found\"}\n");
  EXPECT_EQ(Do("GET", "/jobs/" + id).status, 404);
  EXPECT_EQ(Do("POST", "/jobs/" + id + "/pause").status, 404);
  EXPECT_EQ(Do("POST", "/jobs/" + id + "/resume").status, 404);

  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (auto& e : Events()) got.emplace_back(e.level, e.message, e.meta.value("job_id", ""));
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"info", "job_created", id},
                     {"info", "job_paused", id},
                     {"info", "job_resumed", id},
                     {"warn", "job_deleted", id}}));
  // Each change re-registers that job alone.
  EXPECT_EQ(scheduler_.reloadedJobs, (std::vector<std::string>{id, id, id, id}));
  EXPECT_EQ(scheduler_.reloads, 4);
}

TEST_F(JobsTest, RunNowQueuesARunAlsoForAPausedJob) {
  std::string id = CreateJob(JobBody({{"enabled", false}}));
  auto res = Do("POST", "/jobs/" + id + "/run");
  ASSERT_EQ(res.status, 202) << res.body;
  auto body = Body(res);
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"run_id", "status"}));
  EXPECT_EQ(body["status"], "queued");
  auto run = runs_->GetByID(core::Context::Background(), body["run_id"].get<std::string>());
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->JobID, id);
  EXPECT_EQ(run->Attempt, 0);
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].category, "job_run");
  EXPECT_EQ(events[1].message, "manual_run_enqueued");
  EXPECT_EQ(events[1].meta, core::Json({{"job_id", id}, {"run_id", body["run_id"]}}));
  EXPECT_EQ(Do("POST", "/jobs/job_missing/run").status, 404);
}

TEST_F(JobsTest, CancelRunning) {
  std::string id = CreateJob(JobBody());
  auto res = Do("POST", "/jobs/" + id + "/cancel-running");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"cancelled_runs\":0}\n");
  EXPECT_EQ(runner_.cancelledFor, std::vector<std::string>{id});
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].level, "warn");
  EXPECT_EQ(events[1].category, "job_run");
  EXPECT_EQ(events[1].message, "cancel_running_requested");
  EXPECT_EQ(events[1].meta, core::Json({{"cancelled_runs", 0}, {"job_id", id}}));

  runner_.cancelCount = 2;
  EXPECT_EQ(Do("POST", "/jobs/" + id + "/cancel-running").body, "{\"cancelled_runs\":2}\n");

  EXPECT_EQ(Do("POST", "/jobs/job_missing/cancel-running").status, 404);
  deps_.Runner = nullptr;
  EXPECT_EQ(Do("POST", "/jobs/job_missing/cancel-running").status, 404);
  auto unavailable = Do("POST", "/jobs/" + id + "/cancel-running");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, "{\"error\":\"runner_unavailable\"}\n");
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(JobsTest, ReadAndListShowRuntimeMembersSortedByKey) {
  EXPECT_EQ(Do("GET", "/jobs").body, "{\"jobs\":[]}\n");

  std::string first = CreateJob(JobBody({{"name", "first"}}));
  std::string second = CreateJob(JobBody({{"name", "second"}}));
  scheduler_.next[first] = *core::ParseRowTime("2026-03-03T20:59:54.123456+02:00");
  auto run = Body(Do("POST", "/jobs/" + first + "/run"))["run_id"].get<std::string>();

  auto one = Body(Do("GET", "/jobs/" + first));
  EXPECT_EQ(keysOf(one), (std::vector<std::string>{
                             "created_at", "enabled", "id", "last_run", "name", "next_run_at",
                             "overlap_policy", "payload_json", "retry_backoff_sec", "retry_max",
                             "schedule", "timeout_sec", "timezone", "type", "updated_at"}));
  EXPECT_EQ(one["next_run_at"], "2026-03-03T18:59:54Z");
  EXPECT_EQ(one["last_run"], core::OrderedJson::parse(R"({"duration_ms":null,"exit_code":null,)"
                                                      R"("finished_at":"","id":")" +
                                                      run + R"(","status":"queued"})"));

  auto list = Body(Do("GET", "/jobs"));
  ASSERT_EQ(list["jobs"].size(), 2u);
  EXPECT_EQ(list["jobs"][0]["id"], second);  // newest first
  EXPECT_TRUE(list["jobs"][0]["next_run_at"].is_null());
  EXPECT_TRUE(list["jobs"][0]["last_run"].is_null());
  EXPECT_EQ(list["jobs"][1], one);

  ASSERT_TRUE(runs_->MarkFinished(core::Context::Background(), run, "failed", 3, "", "", "", 42));
  auto finished = Body(Do("GET", "/jobs/" + first))["last_run"];
  EXPECT_EQ(finished["status"], "failed");
  EXPECT_EQ(finished["exit_code"], 3);
  EXPECT_EQ(finished["duration_ms"], 42);
  EXPECT_NE(finished["finished_at"], "");

  // Without a scheduler or a runs repository the members are left out.
  deps_.Scheduler = nullptr;
  deps_.Runs = nullptr;
  auto bare = Body(Do("GET", "/jobs/" + first));
  EXPECT_FALSE(bare.contains("next_run_at"));
  EXPECT_FALSE(bare.contains("last_run"));
}

// One router answers the listing again and again while the state changes under it in every way
// the listing shows: through the API, through a repository and in the scheduler alone. Each
// answer is the one a fresh router gives at that moment.
TEST_F(JobsTest, RepeatedListingFollowsEveryChange) {
  const http::Handler router = Router();
  std::string id = CreateJob(JobBody());
  std::string run;
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"nothing", [] {}},
      {"job created through the router", [&] { DoOn(router, "POST", "/jobs", JobBody()); }},
      {"run queued through the API",
       [&] { run = Body(Do("POST", "/jobs/" + id + "/run"))["run_id"].get<std::string>(); }},
      {"run finished in the repository",
       [&] {
         ASSERT_TRUE(
             runs_->MarkFinished(core::Context::Background(), run, "failed", 3, "", "", "", 42));
       }},
      {"next activation moved in the scheduler",
       [&] { scheduler_.next[id] = *core::ParseRowTime("2026-03-03T20:59:54Z"); }},
      {"next activation moved again",
       [&] { scheduler_.next[id] = *core::ParseRowTime("2026-03-04T20:59:54Z"); }},
      {"job paused", [&] { Do("POST", "/jobs/" + id + "/pause"); }},
      {"job deleted outside the API", [&] { Exec("DELETE FROM jobs WHERE id = '" + id + "'"); }},
  };
  std::string before;
  std::string tag = std::string(DoOn(router, "GET", "/jobs").headers.Get("ETag"));
  std::string pageTag =
      std::string(DoOn(router, "GET", "/jobs?state=active&limit=5").headers.Get("ETag"));
  for (const auto& [what, change] : changes) {
    change();
    // The tag held from before the change: 304 without a body while nothing changed, else the
    // new answer under a new tag, which then gives 304.
    auto cached = DoOn(router, "GET", "/jobs", "", {{"If-None-Match", tag}});
    auto fresh = Do("GET", "/jobs");
    if (what == "nothing") {
      EXPECT_EQ(cached.status, 304);
      EXPECT_EQ(cached.body, "");
      EXPECT_EQ(cached.headers.Get("ETag"), tag);
      cached = DoOn(router, "GET", "/jobs");
    } else {
      EXPECT_EQ(cached.status, 200) << what;
      EXPECT_NE(cached.headers.Get("ETag"), tag) << what;
      EXPECT_NE(fresh.body, before) << what;
    }
    EXPECT_EQ(cached.body, fresh.body) << what;
    tag = std::string(cached.headers.Get("ETag"));
    EXPECT_EQ(DoOn(router, "GET", "/jobs", "", {{"If-None-Match", "\"other\", W/" + tag}}).status,
              304)
        << what;
    // A page has a tag of its own, which follows the same changes.
    auto page = DoOn(router, "GET", "/jobs?state=active&limit=5", "", {{"If-None-Match", pageTag}});
    EXPECT_EQ(page.status, what == "nothing" ? 304 : 200) << what;
    EXPECT_NE(page.headers.Get("ETag"), tag) << what;
    pageTag = std::string(page.headers.Get("ETag"));
    before = fresh.body;
  }
}

// The listing's filters and page select from the plain answer's objects, byte for byte, and
// count every match; without them the answer is the plain one.
TEST_F(JobsTest, ListingFiltersAndPages) {
  std::vector<std::string> ids;  // oldest first
  for (std::string name : {"Nightly backup", "hourly sync", "BACKUP check", "report"}) {
    ids.push_back(CreateJob(JobBody({{"name", name}})));
  }
  Do("POST", "/jobs/" + ids[2] + "/pause");
  auto plain = Do("GET", "/jobs");
  ASSERT_EQ(plain.status, 200);
  auto all = Body(plain)["jobs"];
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(plain.body.find("total"), std::string::npos);
  auto objectOf = [&](const std::string& id) {
    for (const auto& j : all) {
      if (j["id"] == id) return j;
    }
    return core::OrderedJson();
  };
  struct Case {
    std::string query;
    std::vector<std::string> jobs;  // newest first
    int total;
  };
  const Case cases[] = {
      {"q=backup", {ids[2], ids[0]}, 2},
      {"q=+BACK+", {ids[2], ids[0]}, 2},
      {"q=backup&state=active", {ids[0]}, 1},
      {"state=paused", {ids[2]}, 1},
      {"state=active", {ids[3], ids[1], ids[0]}, 3},
      {"limit=2", {ids[3], ids[2]}, 4},
      {"limit=2&offset=2", {ids[1], ids[0]}, 4},
      {"offset=3", {ids[0]}, 4},
      {"offset=9", {}, 4},
      {"q=", {ids[3], ids[2], ids[1], ids[0]}, 4},
      {"q=nothing", {}, 0},
  };
  for (const Case& c : cases) {
    auto res = Do("GET", "/jobs?" + c.query);
    ASSERT_EQ(res.status, 200) << c.query;
    auto body = Body(res);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"jobs", "total"})) << c.query;
    EXPECT_EQ(body["total"], c.total) << c.query;
    ASSERT_EQ(body["jobs"].size(), c.jobs.size()) << c.query;
    for (size_t i = 0; i < c.jobs.size(); ++i) {
      EXPECT_EQ(body["jobs"][i], objectOf(c.jobs[i])) << c.query << " #" << i;
    }
  }
  struct Bad {
    std::string query, error;
  };
  const Bad bad[] = {
      {"state=running", "state_must_be_active_or_paused"},
      {"limit=0", "limit_must_be_between_1_and_1000"},
      {"limit=1001", "limit_must_be_between_1_and_1000"},
      {"limit=x", "limit_must_be_between_1_and_1000"},
      {"offset=-1", "offset_must_be_non_negative"},
  };
  for (const Bad& b : bad) {
    auto res = Do("GET", "/jobs?" + b.query);
    EXPECT_EQ(res.status, 400) << b.query;
    EXPECT_EQ(res.body, "{\"error\":\"" + b.error + "\"}\n") << b.query;
  }
  // Other parameters leave the plain answer as it is.
  EXPECT_EQ(Do("GET", "/jobs?before=x").body, plain.body);
}

TEST_F(JobsTest, FailedLatestRunLookupLeavesLastRunOut) {
  std::string id = CreateJob(JobBody());
  Exec("DROP TABLE job_runs");
  auto res = Do("GET", "/jobs/" + id);
  ASSERT_EQ(res.status, 200);
  auto job = Body(res);
  EXPECT_FALSE(job.contains("last_run"));
  EXPECT_TRUE(job.contains("next_run_at"));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(JobsTest, ReloadFailureKeepsTheChangeAndWritesNoEvent) {
  std::string id = CreateJob(JobBody());
  size_t eventsBefore = Events().size();
  scheduler_.reloadResult = core::Fail("register job x failed: boom");
  struct Case {
    std::string method, path, body, message;
  };
  const Case cases[] = {
      {"POST", "/jobs", JobBody(), "scheduler reload failed after create"},
      {"PUT", "/jobs/" + id, JobBody({{"name", "changed"}}),
       "scheduler reload failed after update"},
      {"POST", "/jobs/" + id + "/pause", "", "scheduler reload failed after pause"},
      {"POST", "/jobs/" + id + "/resume", "", "scheduler reload failed after resume"},
      {"DELETE", "/jobs/" + id, "", "scheduler reload failed after delete"},
  };
  for (const Case& c : cases) {
    size_t logsBefore = LogLines().size();
    auto res = Do(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 500) << c.message;
    EXPECT_EQ(res.body, "{\"error\":\"scheduler_reload_failed\"}\n") << c.message;
    auto logs = LogLines();
    ASSERT_EQ(logs.size(), logsBefore + 1) << c.message;
    EXPECT_EQ(logs.back()["level"], "ERROR");
    EXPECT_EQ(logs.back()["msg"], c.message);
    EXPECT_EQ(keysOf(logs.back()),
              (std::vector<std::string>{"time", "level", "msg", "job_id", "error"}));
    EXPECT_EQ(logs.back()["error"], "register job x failed: boom");
  }
  EXPECT_EQ(Events().size(), eventsBefore);
  // The changes stand: a second job was created, and the first was renamed, then deleted.
  auto list = jobs_->List(core::Context::Background());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_NE(list->front().ID, id);
  EXPECT_EQ(LogLines()[0]["job_id"], list->front().ID);
}

TEST_F(JobsTest, StorageFailuresAnswerInternalErrorAndLogOnce) {
  std::string id = CreateJob(JobBody());
  // Every insert of a run fails, every other statement works.
  Exec(
      "CREATE TRIGGER no_runs BEFORE INSERT ON job_runs BEGIN SELECT RAISE(ABORT, 'no runs'); "
      "END;");
  auto res = Do("POST", "/jobs/" + id + "/run");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"internal_error\"}\n");
  auto logs = LogLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["msg"], "manual run enqueue failed");
  EXPECT_EQ(logs[0]["job_id"], id);
  EXPECT_NE(logs[0]["error"].get<std::string>().find("no runs"), std::string::npos);

  // With the database closed, every call fails.
  ASSERT_TRUE(store_->Close().has_value());
  struct Case {
    std::string method, path, body, message;
    bool withJobID;
  };
  const Case cases[] = {
      {"GET", "/jobs", "", "list jobs failed", false},
      {"POST", "/jobs", JobBody(), "create job failed", false},
      {"GET", "/jobs/" + id, "", "get job failed", true},
      {"PUT", "/jobs/" + id, JobBody(), "update job failed", true},
      {"DELETE", "/jobs/" + id, "", "delete job failed", true},
      {"POST", "/jobs/" + id + "/pause", "", "pause job failed", true},
      {"POST", "/jobs/" + id + "/resume", "", "resume job failed", true},
      {"POST", "/jobs/" + id + "/run", "", "manual run lookup failed", true},
      {"POST", "/jobs/" + id + "/cancel-running", "", "cancel running job lookup failed", true},
  };
  for (const Case& c : cases) {
    size_t before = LogLines().size();
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.message;
    EXPECT_EQ(r.body, "{\"error\":\"internal_error\"}\n") << c.message;
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), before + 1) << c.message;
    EXPECT_EQ(lines.back()["msg"], c.message);
    std::vector<std::string> want = {"time", "level", "msg"};
    if (c.withJobID) want.push_back("job_id");
    want.push_back("error");
    EXPECT_EQ(keysOf(lines.back()), want) << c.message;
  }
  EXPECT_EQ(scheduler_.reloads, 1);
}

TEST_F(JobsTest, FailedEventWriteIsLoggedAndTheAnswerStands) {
  Exec("DROP TABLE events");
  auto res = Do("POST", "/jobs", JobBody());
  EXPECT_EQ(res.status, 201);
  auto logs = LogLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["msg"], "event log write failed");
  EXPECT_EQ(logs[0]["category"], "job_lifecycle");
  EXPECT_EQ(logs[0]["message"], "job_created");
  EXPECT_TRUE(logs[0].contains("error"));

  deps_.Events = nullptr;
  EXPECT_EQ(Do("POST", "/jobs", JobBody()).status, 201);
  EXPECT_EQ(LogLines().size(), 1u);
}

}  // namespace
}  // namespace lurvik::api::testing
