#include "scheduler/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "scheduler/test_time.h"
#include "testutil/fake_clock.h"

namespace lurvik::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::Counter;
using testutil::FakeClock;

class FakeJobs : public jobs::JobRepository {
 public:
  core::Result<std::vector<jobs::ScheduleJob>> ListEnabled(const core::Context&) override {
    std::lock_guard lk(mu);
    ++calls;
    if (fail) return core::Fail(*fail);
    return list;
  }
  core::Result<jobs::Record> GetByID(const core::Context&, std::string_view id) override {
    std::lock_guard lk(mu);
    if (fail) return core::Fail(*fail);
    auto it = stored.find(std::string(id));
    if (it == stored.end()) return core::Fail(jobs::ErrNotFound());
    return it->second;
  }
  std::mutex mu;
  std::vector<jobs::ScheduleJob> list;
  // What GetByID reads.
  std::map<std::string, jobs::Record> stored;
  std::optional<core::Error> fail;
  int calls = 0;
};

// Collects log lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Counter written;
  core::Logger Logger() {
    return core::Logger([this](std::string_view line) {
             {
               std::lock_guard lk(mu);
               lines.emplace_back(line);
             }
             written.Add();
           })
        .With("component", "scheduler");
  }
  std::vector<nlohmann::json> Records() {
    std::lock_guard lk(mu);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines) {
      nlohmann::json j = nlohmann::json::parse(l);
      j.erase("time");
      out.push_back(j);
    }
    return out;
  }
};

struct Enqueued {
  std::string jobID;
  core::Instant at;
  bool hadDeadline;
};

class SchedulerTest : public ::testing::Test {
 protected:
  FakeClock clock{At("2025-01-10T12:00:00Z")};  // a Friday
  FakeJobs repo;
  Lines log;
  std::mutex mu;
  std::vector<Enqueued> enqueued;
  Counter calls;
  std::function<core::Status()> outcome = [] { return core::Status{}; };

  std::unique_ptr<Service> Make(bool withEnqueue = true) {
    EnqueueFunc fn;
    if (withEnqueue) {
      fn = [this](const core::Context& ctx, const std::string& id, core::Instant at) {
        core::Status st = outcome();
        {
          std::lock_guard lk(mu);
          enqueued.push_back({id, at, ctx.Deadline().has_value()});
        }
        calls.Add();
        return st;
      };
    }
    return std::make_unique<Service>(log.Logger(), repo, fn, CronEngine::Options{&clock, 1ms});
  }
};

TEST_F(SchedulerTest, NextRunIsTheZonedActivationInUTC) {
  repo.list = {{"job_berlin", "standup", "0 9 * * 1-5", "Europe/Berlin"},
               {"job_never", "leap", "0 0 30 2 *", "UTC"}};
  auto s = Make();
  ASSERT_TRUE(s->Start(core::Context::Background()).has_value());
  EXPECT_EQ(s->RegisteredJobs(), 2);
  EXPECT_EQ(core::FormatRowTime(s->NextRun("job_berlin").value()), "2025-01-13T08:00:00Z");
  EXPECT_FALSE(s->NextRun("job_never").has_value());
  EXPECT_FALSE(s->NextRun("job_unknown").has_value());
  s->Stop(core::Context::Background());

  clock.Set(At("2025-07-04T12:00:00Z"));
  ASSERT_TRUE(s->Reload(core::Context::Background()).has_value());
  EXPECT_EQ(core::FormatRowTime(s->NextRun("job_berlin").value()), "2025-07-07T07:00:00Z");
  // The batched form agrees, in the order asked, after the reload gave the jobs new entries.
  EXPECT_EQ(s->NextRuns({"job_unknown", "job_berlin", "job_never"}),
            (std::vector<std::optional<core::Instant>>{std::nullopt, s->NextRun("job_berlin"),
                                                       std::nullopt}));
}

TEST_F(SchedulerTest, ReloadStopsAtTheFirstJobThatDoesNotRegister) {
  repo.list = {{"job_a", "a", "*/5 * * * *", "UTC"},
               {"job_b", "b", "*/5 * * * *", "Mars/Base"},
               {"job_c", "c", "*/5 * * * *", "UTC"}};
  auto s = Make();
  auto st = s->Reload(core::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "register job job_b failed: provided bad location Mars/Base: unknown time zone "
            "Mars/Base");
  EXPECT_EQ(s->RegisteredJobs(), 1);
  EXPECT_TRUE(s->NextRun("job_a").has_value());
  EXPECT_FALSE(s->NextRun("job_c").has_value());

  // A later good reload replaces everything.
  repo.list = {{"job_c", "c", "*/5 * * * *", "UTC"}};
  ASSERT_TRUE(s->Reload(core::Context::Background()).has_value());
  EXPECT_EQ(s->RegisteredJobs(), 1);
  EXPECT_FALSE(s->NextRun("job_a").has_value());
  EXPECT_TRUE(s->NextRun("job_c").has_value());
}

// What a registration is made of, comparable as a whole.
std::vector<
    std::tuple<std::string, std::string, std::string, std::string, std::optional<core::Instant>>>
flatten(const std::vector<Service::Registration>& regs) {
  std::vector<
      std::tuple<std::string, std::string, std::string, std::string, std::optional<core::Instant>>>
      out;
  for (const auto& r : regs) {
    out.emplace_back(r.job.ID, r.job.Name, r.job.Schedule, r.job.Timezone, r.next);
  }
  return out;
}

TEST_F(SchedulerTest, JobByJobChangesLeaveWhatAFullReloadLeaves) {
  const char* const schedules[] = {"*/5 * * * *", "0 9 * * 1-5", "30 2 1 * *", "0 0 30 2 *",
                                   "@hourly"};
  const char* const zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"};
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    repo.stored.clear();
    repo.list.clear();
    auto s = Make();
    // Some jobs exist before the start, which registers them with a full reload.
    for (int i = 0; i < 20; ++i) {
      jobs::Record r;
      r.ID = fmt::format("job_{:03}", i);
      r.Name = fmt::format("start {}", i);
      r.Schedule = schedules[pick(5)];
      r.Timezone = zones[pick(4)];
      r.Enabled = pick(3) != 0;
      repo.stored[r.ID] = r;
      if (r.Enabled) repo.list.push_back({r.ID, r.Name, r.Schedule, r.Timezone});
    }
    ASSERT_TRUE(s->Reload(core::Context::Background()).has_value());
    int next = 20;
    for (int step = 0; step < 300; ++step) {
      std::string id;
      const int op = repo.stored.empty() ? 0 : pick(5);
      if (op == 0) {  // create
        jobs::Record r;
        r.ID = fmt::format("job_{:03}", next++);
        r.Enabled = pick(4) != 0;
        repo.stored[r.ID] = r;
        id = r.ID;
      } else {
        auto it = repo.stored.begin();
        std::advance(it, pick(static_cast<int>(repo.stored.size())));
        id = it->first;
      }
      // The unknown id of a job deleted meanwhile is a change too.
      if (op == 4) id = pick(5) == 0 ? "job_gone" : id;
      jobs::Record& r = repo.stored[id];
      r.ID = id;
      switch (op) {
        case 0:
        case 1:  // create, replace
          r.Name = fmt::format("step {}", step);
          r.Schedule = schedules[pick(5)];
          r.Timezone = zones[pick(4)];
          if (op == 1) r.Enabled = pick(4) != 0;
          break;
        case 2:  // pause
          r.Enabled = false;
          break;
        case 3:  // resume
          r.Enabled = true;
          break;
        case 4:  // delete
          repo.stored.erase(id);
          break;
      }
      ASSERT_TRUE(s->ReloadJob(core::Context::Background(), id).has_value()) << id;
      if (step % 25 != 24) continue;
      repo.list.clear();
      for (const auto& [jobID, job] : repo.stored) {
        if (job.Enabled) repo.list.push_back({job.ID, job.Name, job.Schedule, job.Timezone});
      }
      // The job source lists them in no particular order.
      std::shuffle(repo.list.begin(), repo.list.end(), rng);
      auto fresh = Make();
      ASSERT_TRUE(fresh->Reload(core::Context::Background()).has_value());
      ASSERT_EQ(flatten(s->Registrations()), flatten(fresh->Registrations())) << "step " << step;
      EXPECT_EQ(s->RegisteredJobs(), fresh->RegisteredJobs());
      std::vector<std::string_view> ids;
      for (const auto& [jobID, job] : repo.stored) ids.push_back(jobID);
      EXPECT_EQ(s->NextRuns(ids), fresh->NextRuns(ids));
    }
  }
}

jobs::Record storedJob(std::string id, std::string zone) {
  jobs::Record r;
  r.ID = std::move(id);
  r.Name = "a";
  r.Schedule = "*/5 * * * *";
  r.Timezone = std::move(zone);
  r.Enabled = true;
  return r;
}

TEST_F(SchedulerTest, ReloadJobKeepsTheRegistrationWhenTheJobCannotBeRead) {
  repo.stored["job_a"] = storedJob("job_a", "UTC");
  auto s = Make();
  ASSERT_TRUE(s->ReloadJob(core::Context::Background(), "job_a").has_value());
  ASSERT_TRUE(s->NextRun("job_a").has_value());

  repo.fail = core::Error("disk I/O error");
  repo.stored.erase("job_a");
  auto st = s->ReloadJob(core::Context::Background(), "job_a");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "disk I/O error");
  EXPECT_TRUE(s->NextRun("job_a").has_value());

  // A schedule that does not register leaves the job out, with the registration's error.
  repo.fail.reset();
  repo.stored["job_a"] = storedJob("job_a", "Mars/Base");
  st = s->ReloadJob(core::Context::Background(), "job_a");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "register job job_a failed: provided bad location Mars/Base: unknown time zone "
            "Mars/Base");
  EXPECT_FALSE(s->NextRun("job_a").has_value());
  EXPECT_EQ(s->RegisteredJobs(), 0);
}

TEST_F(SchedulerTest, StartFailsOnBadSchedulesAndSourceErrors) {
  struct Case {
    std::string schedule;
    std::string want;
  };
  const Case cases[] = {
      {"0 0 * * 7", "register job job_x failed: end of range (7) above maximum (6): 7"},
      {"* * * * * *",
       "register job job_x failed: expected exactly 5 fields, found 6: "
       "[* * * * * *]"},
      {"@Daily", "register job job_x failed: unrecognized descriptor: @Daily"},
      // A schedule carrying its own prefix: the second prefix is read as a field.
      {"TZ=UTC 0 0 * * *",
       "register job job_x failed: expected exactly 5 fields, found 6: "
       "[TZ=UTC 0 0 * * *]"},
  };
  for (const Case& c : cases) {
    repo.list = {{"job_x", "x", c.schedule, "UTC"}};
    auto s = Make();
    auto st = s->Start(core::Context::Background());
    ASSERT_FALSE(st.has_value()) << c.schedule;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_FALSE(s->Running());
  }

  core::Error boom("database is locked");
  repo.fail = boom;
  repo.list = {{"job_x", "x", "* * * * *", "UTC"}};
  auto s = Make();
  auto st = s->Start(core::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), boom);
  EXPECT_EQ(s->RegisteredJobs(), 0);
  EXPECT_FALSE(s->Running());
}

TEST_F(SchedulerTest, StartTwiceRegistersOnceAndStopIsIdempotent) {
  repo.list = {{"job_a", "a", "@hourly", "UTC"}};
  auto s = Make();
  s->Stop(core::Context::Background());  // not running: returns at once
  ASSERT_TRUE(s->Start(core::Context::Background()).has_value());
  ASSERT_TRUE(s->Start(core::Context::Background()).has_value());
  EXPECT_EQ(repo.calls, 1);
  EXPECT_EQ(s->RegisteredJobs(), 1);
  EXPECT_TRUE(s->Running());
  s->Stop(core::Context::Background());
  EXPECT_FALSE(s->Running());
  EXPECT_EQ(s->RegisteredJobs(), 1);  // registrations are kept
  s->Stop(core::Context::Background());
}

TEST_F(SchedulerTest, ActivationEnqueuesTheInstantItRuns) {
  repo.list = {{"job_a", "nightly", "* * * * *", "UTC"}};
  auto s = Make();
  ASSERT_TRUE(s->Start(core::Context::Background()).has_value());
  clock.Set(At("2025-01-10T12:01:00.000183Z"));
  ASSERT_TRUE(log.written.WaitFor(1));

  outcome = [] { return core::Status(core::Fail("queue full")); };
  clock.Set(At("2025-01-10T12:02:00.5Z"));
  ASSERT_TRUE(log.written.WaitFor(2));
  s->Stop(core::Context::Background());

  ASSERT_EQ(enqueued.size(), 2u);
  EXPECT_EQ(enqueued[0].jobID, "job_a");
  EXPECT_EQ(core::FormatRowTime(enqueued[0].at), "2025-01-10T12:01:00.000183Z");
  EXPECT_TRUE(enqueued[0].hadDeadline);
  auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].dump(),
            R"({"component":"scheduler","job_id":"job_a","level":"INFO","msg":"scheduled run )"
            R"(enqueued","name":"nightly","scheduled_at":"2025-01-10T12:01:00Z"})");
  EXPECT_EQ(records[1].dump(),
            R"({"component":"scheduler","error":"queue full","job_id":"job_a","level":"ERROR",)"
            R"("msg":"failed to enqueue scheduled run","name":"nightly"})");
}

TEST_F(SchedulerTest, ActivationWithoutEnqueueOnlyWarns) {
  repo.list = {{"job_a", "nightly", "* * * * *", "UTC"}};
  auto s = Make(/*withEnqueue=*/false);
  ASSERT_TRUE(s->Start(core::Context::Background()).has_value());
  clock.Set(At("2025-01-10T12:01:00Z"));
  ASSERT_TRUE(log.written.WaitFor(1));
  s->Stop(core::Context::Background());
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dump(),
            R"({"component":"scheduler","job_id":"job_a","level":"WARN","msg":"job trigger has )"
            R"(no enqueue handler","name":"nightly"})");
}

TEST_F(SchedulerTest, StopWaitsForABlockedEnqueueUntilTheCallersDeadline) {
  repo.list = {{"job_a", "a", "* * * * *", "UTC"}};
  std::latch release(1);
  std::atomic<bool> returned{false};
  Counter entered;
  outcome = [&] {
    entered.Add();
    release.wait();
    returned = true;
    return core::Status{};
  };
  auto s = Make();
  ASSERT_TRUE(s->Start(core::Context::Background()).has_value());
  clock.Set(At("2025-01-10T12:01:00Z"));
  ASSERT_TRUE(entered.WaitFor(1));

  // The deadline passes first: Stop returns with the callback still blocked.
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20ms);
    s->Stop(ctx);
  }
  EXPECT_FALSE(s->Running());
  EXPECT_FALSE(returned);

  // Started again, a second Stop without deadline returns only once the callback has returned.
  ASSERT_TRUE(s->Start(core::Context::Background()).has_value());
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.count_down();
  });
  s->Stop(core::Context::Background());
  EXPECT_TRUE(returned);
  releaser.join();
}

}  // namespace
}  // namespace lurvik::scheduler
