#include "jobs/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/rowtime.h"
#include "testutil/temp_store.h"

namespace lurvik::jobs {
namespace {

using core::Context;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

CreateInput Input(std::string name = "backup") {
  CreateInput in;
  in.Name = std::move(name);
  in.Type = "shell";
  in.Schedule = "*/5 * * * *";
  in.Timezone = "Europe/Oslo";
  in.Enabled = true;
  in.PayloadJSON = "{\"command\": \"echo hi\"}";
  in.TimeoutSec = 30;
  in.RetryMax = 2;
  in.RetryBackoff = 7;
  in.OverlapPolicy = "allow";
  return in;
}

class JobsTest : public ::testing::Test {
 protected:
  Record MustCreate(const CreateInput& in) {
    auto r = repo_.Create(ctx_, in);
    EXPECT_TRUE(r.has_value()) << core::ErrorText(r);
    return r.value_or(Record{});
  }

  Context ctx_ = Context::Background();
  testutil::TempStore db_;
  Repository repo_{db_.store()};
};

TEST_F(JobsTest, CreateStoresEveryFieldAndReturnsTheStoredRow) {
  CreateInput in = Input();
  // The payload is kept byte for byte, white space and escapes included.
  in.PayloadJSON = "{ \"command\" :\n\t\"printf '\\u00e9 <&>'\" }";
  in.Enabled = false;
  Record r = MustCreate(in);

  EXPECT_THAT(r.ID, MatchesRegex("job_[0-9a-f]{24}"));
  EXPECT_EQ(r.Name, in.Name);
  EXPECT_EQ(r.Type, in.Type);
  EXPECT_EQ(r.Schedule, in.Schedule);
  EXPECT_EQ(r.Timezone, in.Timezone);
  EXPECT_FALSE(r.Enabled);
  EXPECT_EQ(r.PayloadJSON, in.PayloadJSON);
  EXPECT_EQ(r.TimeoutSec, 30);
  EXPECT_EQ(r.RetryMax, 2);
  EXPECT_EQ(r.RetryBackoffSec, 7);
  EXPECT_EQ(r.OverlapPolicy, "allow");
  EXPECT_EQ(r.CreatedAt, r.UpdatedAt);
  EXPECT_TRUE(core::ParseRowTime(r.CreatedAt).has_value()) << r.CreatedAt;
  EXPECT_EQ(db_.Scalar("SELECT enabled FROM jobs WHERE id = ?", {r.ID}), "0");

  auto got = repo_.GetByID(ctx_, r.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ToJson(), r.ToJson());
}

TEST(JobRecord, JsonHasEveryMemberInOrderWithThePayloadAsText) {
  Record r;
  r.ID = "job_1";
  r.Name = "n";
  r.Type = "http";
  r.Schedule = "@hourly";
  r.Timezone = "UTC";
  r.Enabled = true;
  r.PayloadJSON = "{\"url\": \"x\"}";
  r.TimeoutSec = 1;
  r.OverlapPolicy = "skip";
  r.CreatedAt = "2026-03-03T18:59:54Z";
  r.UpdatedAt = "2026-03-03T18:59:54.5Z";
  EXPECT_EQ(r.ToJson().dump(),
            R"({"id":"job_1","name":"n","type":"http","schedule":"@hourly","timezone":"UTC",)"
            R"("enabled":true,"payload_json":"{\"url\": \"x\"}","timeout_sec":1,"retry_max":0,)"
            R"("retry_backoff_sec":0,"overlap_policy":"skip","created_at":"2026-03-03T18:59:54Z",)"
            R"("updated_at":"2026-03-03T18:59:54.5Z"})");
}

TEST_F(JobsTest, ListIsEmptyThenNewestCreationFirstByText) {
  auto empty = repo_.List(ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  Record a = MustCreate(Input("a"));
  Record b = MustCreate(Input("b"));
  Record c = MustCreate(Input("c"));
  // Creation times are compared as text: the whole second sorts after the later times with a
  // fraction in that same second, so it lists first.
  db_.Exec("UPDATE jobs SET created_at = ? WHERE id = ?", {"2026-03-03T18:59:54.5Z", a.ID});
  db_.Exec("UPDATE jobs SET created_at = ? WHERE id = ?", {"2026-03-03T18:59:54Z", b.ID});
  db_.Exec("UPDATE jobs SET created_at = ? WHERE id = ?", {"2026-03-03T18:59:54.55Z", c.ID});

  auto list = repo_.List(ctx_);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const auto& r : *list) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(JobsTest, ListEnabledGivesOnlyEnabledJobsScheduleView) {
  Record on = MustCreate(Input("on"));
  CreateInput offIn = Input("off");
  offIn.Enabled = false;
  MustCreate(offIn);

  auto enabled = repo_.ListEnabled(ctx_);
  ASSERT_TRUE(enabled.has_value());
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].ID, on.ID);
  EXPECT_EQ((*enabled)[0].Name, "on");
  EXPECT_EQ((*enabled)[0].Schedule, on.Schedule);
  EXPECT_EQ((*enabled)[0].Timezone, on.Timezone);
}

TEST_F(JobsTest, UpdateReplacesInputFieldsAndKeepsIdentityAndCreation) {
  Record before = MustCreate(Input());
  CreateInput in = Input("renamed");
  in.Type = "http";
  in.PayloadJSON = "null";
  in.Enabled = false;
  in.TimeoutSec = 99;
  in.RetryMax = 0;
  in.RetryBackoff = 0;
  in.OverlapPolicy = "skip";
  auto after = repo_.Update(ctx_, before.ID, in);
  ASSERT_TRUE(after.has_value()) << core::ErrorText(after);
  EXPECT_EQ(after->ID, before.ID);
  EXPECT_EQ(after->CreatedAt, before.CreatedAt);
  EXPECT_GE(*core::ParseRowTime(after->UpdatedAt), *core::ParseRowTime(before.UpdatedAt));
  EXPECT_EQ(after->Name, "renamed");
  EXPECT_EQ(after->Type, "http");
  EXPECT_EQ(after->PayloadJSON, "null");
  EXPECT_FALSE(after->Enabled);
  EXPECT_EQ(after->TimeoutSec, 99);
  EXPECT_EQ(after->RetryMax, 0);
  EXPECT_EQ(after->RetryBackoffSec, 0);
  EXPECT_EQ(after->OverlapPolicy, "skip");
}

TEST_F(JobsTest, SetEnabledWritesTheFlagEvenWhenUnchanged) {
  Record r = MustCreate(Input());
  auto same = repo_.SetEnabled(ctx_, r.ID, true);
  ASSERT_TRUE(same.has_value()) << core::ErrorText(same);
  EXPECT_TRUE(same->Enabled);
  EXPECT_EQ(same->CreatedAt, r.CreatedAt);
  EXPECT_GE(*core::ParseRowTime(same->UpdatedAt), *core::ParseRowTime(r.UpdatedAt));

  auto off = repo_.SetEnabled(ctx_, r.ID, false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->Enabled);
  EXPECT_EQ(db_.Scalar("SELECT enabled FROM jobs WHERE id = ?", {r.ID}), "0");
}

TEST_F(JobsTest, UnknownIdIsNotFoundForEveryOperation) {
  MustCreate(Input());
  const std::string id = "job_000000000000000000000000";
  EXPECT_TRUE(repo_.GetByID(ctx_, id).error().Is(ErrNotFound()));
  EXPECT_TRUE(repo_.Update(ctx_, id, Input()).error().Is(ErrNotFound()));
  EXPECT_TRUE(repo_.SetEnabled(ctx_, id, true).error().Is(ErrNotFound()));
  EXPECT_TRUE(repo_.Delete(ctx_, id).error().Is(ErrNotFound()));
}

TEST_F(JobsTest, DeleteRemovesTheJobAndItsRunsOnce) {
  Record keep = MustCreate(Input("keep"));
  Record gone = MustCreate(Input("gone"));
  for (int i = 0; i < 3; ++i) {
    for (const Record* j : {&keep, &gone}) {
      db_.Exec(
          "INSERT INTO job_runs (id, job_id, scheduled_at, status, created_at, updated_at) "
          "VALUES (?, ?, 'x', 'queued', 'x', 'x')",
          {j->ID + "_run" + std::to_string(i), j->ID});
    }
  }
  ASSERT_TRUE(repo_.Delete(ctx_, gone.ID).has_value());
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs WHERE job_id = ?", {gone.ID}), "0");
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM job_runs WHERE job_id = ?", {keep.ID}), "3");
  EXPECT_TRUE(repo_.GetByID(ctx_, gone.ID).error().Is(ErrNotFound()));
  EXPECT_TRUE(repo_.Delete(ctx_, gone.ID).error().Is(ErrNotFound()));
}

TEST_F(JobsTest, ConstraintViolationsFailAndWriteNothing) {
  struct Case {
    const char* what;
    void (*spoil)(CreateInput&);
  } cases[] = {
      {"type", [](CreateInput& in) { in.Type = "cron"; }},
      {"timeout", [](CreateInput& in) { in.TimeoutSec = 0; }},
      {"retry_max", [](CreateInput& in) { in.RetryMax = -1; }},
      {"backoff", [](CreateInput& in) { in.RetryBackoff = -1; }},
      {"overlap", [](CreateInput& in) { in.OverlapPolicy = "queue"; }},
  };
  Record existing = MustCreate(Input());
  for (const auto& c : cases) {
    CreateInput in = Input("bad");
    c.spoil(in);
    auto created = repo_.Create(ctx_, in);
    ASSERT_FALSE(created.has_value()) << c.what;
    EXPECT_THAT(created.error().Message(), HasSubstr("CHECK constraint failed")) << c.what;
    auto updated = repo_.Update(ctx_, existing.ID, in);
    ASSERT_FALSE(updated.has_value()) << c.what;
    EXPECT_THAT(updated.error().Message(), HasSubstr("CHECK constraint failed")) << c.what;
  }
  auto list = repo_.List(ctx_);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ToJson(), existing.ToJson());
}

TEST_F(JobsTest, EndedContextFailsWithItsError) {
  auto [ctx, cancel] = core::WithCancel(ctx_);
  cancel();
  auto got = repo_.List(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(core::ErrCanceled()));
}

}  // namespace
}  // namespace lurvik::jobs
