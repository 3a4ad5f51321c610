// The settings, storage and maintenance endpoints over a real store and the real maintenance
// service: defaults, validation order, partial writes, events and answers.
#include <gtest/gtest.h>

#include <string>

#include "api/handlers.h"
#include "api_fixture.h"
#include "core/rowtime.h"
#include "maintenance/service.h"
#include "settings/keys.h"

namespace lurvik::api::testing {
namespace {

class SettingsEndpointsTest : public ApiTest {
 protected:
  SettingsEndpointsTest() : maintenance_(*store_) { deps_.Maintenance = &maintenance_; }

  void set(std::string_view key, const std::string& value) {
    ASSERT_TRUE(settings_->Upsert(core::Context::Background(), key, value));
  }
  // The stored text, or "-" when the key has no row.
  std::string stored(std::string_view key) {
    auto v = settings_->Get(core::Context::Background(), key);
    return v ? *v : "-";
  }

  // A finished run of a new job, days old, with the given status and optional output file.
  void addRun(const std::string& status, int daysOld, const std::string& outputPath = "") {
    if (job_.empty()) job_ = CreateJob(JobBody());
    std::string at =
        core::FormatRowTime(core::SystemClock().Now() - std::chrono::hours(24) * daysOld);
    std::string id = "run_" + std::to_string(++runs_n_);
    Exec(
        "INSERT INTO job_runs (id, job_id, scheduled_at, finished_at, status, output_path, "
        "created_at, updated_at) VALUES ('" +
        id + "', '" + job_ + "', '" + at + "', '" + at + "', '" + status + "', " +
        (outputPath.empty() ? "NULL" : "'" + outputPath + "'") + ", '" + at + "', '" + at + "')");
  }
  std::string count(const std::string& where = "1") {
    auto conn = store_->Acquire(core::Context::Background());
    auto stmt = conn->Prepare("SELECT COUNT(*) FROM job_runs WHERE " + where);
    EXPECT_TRUE(*stmt->Step());
    return stmt->Text(0);
  }
  // The stored events with that message, oldest first.
  std::vector<StoredEvent> eventsNamed(const std::string& message) {
    std::vector<StoredEvent> out;
    for (auto& e : Events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  std::string lastLogMsg() {
    auto lines = LogLines();
    return lines.empty() ? "" : lines.back().value("msg", "");
  }

  maintenance::Service maintenance_;
  std::string job_;
  int runs_n_ = 0;
};

TEST_F(SettingsEndpointsTest, GetSettingsReadsEveryKeyWithItsDefault) {
  auto fresh = Do("GET", "/settings");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body,
            R"({"alert_webhook_url":"","global_concurrency":1,"max_log_bytes":1073741824,)"
            R"("retention_days":30,"startup_catchup":{"jobs_scanned":0,"last_run_at":"",)"
            R"("runs_enqueued":0,"skipped_existing":0,"truncated_jobs":0,"window_end_at":"",)"
            R"("window_start_at":""}})"
            "\n");

  set(settings::kRetentionDays, "abc");
  set(settings::kAlertWebhookURL, "http://127.0.0.1:1/<hook>");
  set(settings::kCatchupLastRunAt, "2026-03-03T10:21:00.5Z");
  set(settings::kCatchupWindowStartAt, "");
  set(settings::kCatchupRunsEnqueued, "1000");
  auto body = Body(Do("GET", "/settings"));
  EXPECT_EQ(body["retention_days"], 30);
  EXPECT_EQ(body["alert_webhook_url"], "http://127.0.0.1:1/<hook>");
  EXPECT_EQ(body["startup_catchup"]["last_run_at"], "2026-03-03T10:21:00.5Z");
  EXPECT_EQ(body["startup_catchup"]["window_start_at"], "");
  EXPECT_EQ(body["startup_catchup"]["runs_enqueued"], 1000);

  Exec("DROP TABLE settings");
  auto failed = Do("GET", "/settings");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"internal_error\"}\n");
  EXPECT_EQ(lastLogMsg(), "load retention_days failed");
}

TEST_F(SettingsEndpointsTest, RetentionUpdateChecksAfterReadingAndBeforeWriting) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"", 400, "invalid_json_body"},
      {R"({"retention_days":"7"})", 400, "invalid_json_body"},
      {R"({"retention_days":7.5})", 400, "invalid_json_body"},
      {R"({"retention_days":0})", 400, "retention_days_must_be_positive"},
      {R"({"max_log_bytes":-1})", 400, "max_log_bytes_must_be_positive"},
      {R"({"global_concurrency":3})", 400, "global_concurrency_must_be_1_or_2"},
      {R"({"global_concurrency":0,"retention_days":0})", 400, "retention_days_must_be_positive"},
  };
  for (const Case& c : cases) {
    auto res = Do("PUT", "/settings/retention", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, "{\"error\":\"" + c.code + "\"}\n") << c.body;
  }
  EXPECT_EQ(stored(settings::kRetentionDays), "-");
  EXPECT_EQ(stored(settings::kGlobalConcurrency), "-");
  EXPECT_TRUE(Events().empty());

  // A failing read answers 500 even for a body that would not pass the checks.
  Exec("DROP TABLE settings");
  auto res = Do("PUT", "/settings/retention", R"({"global_concurrency":3})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(lastLogMsg(), "load retention setting failed");
}

TEST_F(SettingsEndpointsTest, RetentionUpdateWritesAllThreeAndAppliesTheCap) {
  set(settings::kMaxLogBytes, "12345");
  auto res = Do("PUT", "/settings/retention", "{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"cap_deleted_output_files":0,"cap_freed_bytes":0,"global_concurrency":1,)"
                      R"("max_log_bytes":12345,"retention_days":30})"
                      "\n");
  EXPECT_EQ(stored(settings::kRetentionDays), "30");
  EXPECT_EQ(stored(settings::kGlobalConcurrency), "1");

  std::string older = dir_.Join("a.log"), newer = dir_.Join("b.log");
  testutil::WriteFile(older, std::string(400, 'a'));
  testutil::WriteFile(newer, std::string(400, 'b'));
  addRun("failed", 3, older);
  addRun("failed", 2, newer);
  res = Do("PUT", "/settings/retention",
           R"({"Retention_Days":7,"max_log_bytes":500,"global_concurrency":2})");
  EXPECT_EQ(res.status, 200);
  auto body = Body(res);
  EXPECT_EQ(body["retention_days"], 7);
  EXPECT_EQ(body["cap_deleted_output_files"], 1);
  EXPECT_EQ(body["cap_freed_bytes"], 400);
  EXPECT_EQ(stored(settings::kMaxLogBytes), "500");
  EXPECT_EQ(count("output_path IS NULL"), "1");
  auto events = eventsNamed("retention_settings_updated");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].level, "info");
  EXPECT_EQ(events[1].category, "settings");
  EXPECT_EQ(events[1].meta, core::Json::parse(res.body));
}

TEST_F(SettingsEndpointsTest, RetentionUpdateKeepsWhatItWroteBeforeAFailingWrite) {
  Exec(
      "CREATE TRIGGER no_cap BEFORE INSERT ON settings WHEN NEW.key = 'max_log_bytes' "
      "BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  auto res = Do("PUT", "/settings/retention", R"({"retention_days":9})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(lastLogMsg(), "save max log setting failed");
  EXPECT_EQ(stored(settings::kRetentionDays), "9");
  EXPECT_EQ(stored(settings::kGlobalConcurrency), "-");
  EXPECT_TRUE(Events().empty());
}

TEST_F(SettingsEndpointsTest, AlertsUpdateStoresTheTrimmedURL) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"alert_webhook_url":"  http://127.0.0.1:9/hook\u00a0"})", "http://127.0.0.1:9/hook"},
      {"{}", ""},
      {R"({"alert_webhook_url":"   "})", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    auto res = Do("PUT", "/settings/alerts", c.body);
    EXPECT_EQ(res.status, 200) << c.body;
    EXPECT_EQ(Body(res), (core::OrderedJson{{"alert_webhook_url", c.want}})) << c.body;
    EXPECT_EQ(stored(settings::kAlertWebhookURL), c.want) << c.body;
  }
  auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, "alerts_settings_updated");
  EXPECT_EQ(events[0].meta, (core::Json{{"alert_webhook_url", "http://127.0.0.1:9/hook"}}));
  EXPECT_EQ(Do("PUT", "/settings/alerts", R"({"alert_webhook_url":1})").status, 400);
}

TEST_F(SettingsEndpointsTest, StorageUsageAddsTheDatabaseAndTheOutputs) {
  set(settings::kRetentionDays, "abc");
  std::string out = dir_.Join("c.log");
  testutil::WriteFile(out, std::string(123, 'c'));
  addRun("failed", 1, out);
  auto res = Do("GET", "/storage/usage");
  EXPECT_EQ(res.status, 200);
  auto body = Body(res);
  EXPECT_EQ(body.begin().key(), "db_bytes");
  EXPECT_GT(body["db_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(body["run_output_bytes"], 123);
  EXPECT_EQ(body["total_bytes"].get<int64_t>(), body["db_bytes"].get<int64_t>() + 123);
  EXPECT_EQ(body["retention_days"], 30);
  EXPECT_EQ(body["max_log_bytes"], 1073741824);

  Exec("DROP TABLE settings");
  EXPECT_EQ(Do("GET", "/storage/usage").status, 500);
  EXPECT_EQ(lastLogMsg(), "read retention setting failed");
}

TEST_F(SettingsEndpointsTest, PurgeByAgeWithItsDefaultsAndChecks) {
  const std::string counts =
      R"({"cap_deleted_output_files":0,"cap_freed_bytes":0,"deleted_output_files":0,)";
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::string left;  // statuses of the runs left, oldest first
  } cases[] = {
      {"", 400, R"({"error":"invalid_json_body"})", "failed,success,failed,success"},
      {R"({"older_than_days":-1})", 400, R"({"error":"older_than_days_must_be_positive"})",
       "failed,success,failed,success"},
      {R"({"older_than_days":1,"success_only":true})", 200, counts + R"("deleted_runs":2})",
       "failed,failed"},
      {"{}", 200, counts + R"("deleted_runs":2})", "failed,success"},
      {R"({"older_than_days":0})", 200, counts + R"("deleted_runs":2})", "failed,success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Exec("DELETE FROM job_runs");
    addRun("failed", 31);
    addRun("success", 31);
    addRun("failed", 2);
    addRun("success", 2);
    auto res = Do("POST", "/maintenance/purge", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer + "\n");
    auto conn = store_->Acquire(core::Context::Background());
    auto stmt = conn->Prepare(
        "SELECT COALESCE(group_concat(status), '') FROM "
        "(SELECT status FROM job_runs ORDER BY created_at, id)");
    ASSERT_TRUE(*stmt->Step());
    EXPECT_EQ(stmt->Text(0), c.left);
  }
  auto events = eventsNamed("manual_purge_completed");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().category, "maintenance");
  EXPECT_EQ(events.back().meta, (core::Json{{"older_than_days", 30},
                                            {"success_only", false},
                                            {"deleted_runs", 2},
                                            {"deleted_output_files", 0},
                                            {"cap_deleted_output_files", 0},
                                            {"cap_freed_bytes", 0}}));
}

}  // namespace
}  // namespace lurvik::api::testing
