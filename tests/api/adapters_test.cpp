#include "api/adapters.h"

#include <gtest/gtest.h>

#include <string>

namespace lurvik::api {
namespace {

// Shaped like the daemon's services: narrower integer types, no common base.
struct Scheduler {
  int RegisteredJobs() const { return 4; }
  bool Running() const { return true; }
  std::optional<core::Instant> NextRun(std::string_view id) const {
    if (id != "job_a") return std::nullopt;
    return core::Instant(std::chrono::seconds(60));
  }
  core::Status Reload(const core::Context&) {
    ++reloads;
    return {};
  }
  int reloads = 0;
};

struct Runner {
  int CancelRunningByJob(std::string_view id) {
    last = id;
    return 2;
  }
  bool Running() const { return false; }
  std::string LiveOutputPath(std::string_view runID) const { return "/out/" + std::string(runID); }
  std::optional<int64_t> EndedOutputBytes(std::string_view runID) const {
    if (runID == "run_a") return 42;
    return std::nullopt;
  }
  std::string last;
};

struct Worker {
  bool Running() const { return true; }
};

TEST(Adapters, ForwardEveryOperation) {
  Scheduler s;
  SchedulerAdapter<Scheduler> scheduler(s);
  SchedulerInfo& si = scheduler;
  EXPECT_EQ(si.RegisteredJobs(), 4);
  EXPECT_TRUE(si.Running());
  EXPECT_EQ(si.NextRun("job_a"), core::Instant(std::chrono::seconds(60)));
  EXPECT_EQ(si.NextRun("job_b"), std::nullopt);
  EXPECT_TRUE(si.Reload(core::Context::Background()).has_value());
  EXPECT_EQ(s.reloads, 1);

  Runner r;
  RunnerAdapter<Runner> runner(r);
  RunnerControl& rc = runner;
  EXPECT_EQ(rc.CancelRunningByJob("job_a"), 2);
  EXPECT_EQ(r.last, "job_a");
  EXPECT_FALSE(rc.Running());
  EXPECT_EQ(rc.LiveOutputPath("run_a"), "/out/run_a");
  EXPECT_EQ(rc.EndedOutputBytes("run_a"), 42);
  EXPECT_EQ(rc.EndedOutputBytes("run_b"), std::nullopt);

  Worker w;
  MaintenanceAdapter<Worker> worker(w);
  EXPECT_TRUE(static_cast<MaintenanceControl&>(worker).Running());
}

}  // namespace
}  // namespace lurvik::api
