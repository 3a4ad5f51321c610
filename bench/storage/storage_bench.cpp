// Runs per second for the storage side of one run's life, through the repositories:
// queue (insert + read-back), claim (one transaction), "run_started" event, finish,
// "run_finished" event. Prints "runs_per_sec <n>". Usage: bench_storage <dir> <runs>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/rowtime.h"
#include "db/store.h"
#include "events/repository.h"
#include "jobs/repository.h"
#include "runs/repository.h"

using namespace lurvik;
using namespace std::chrono;

namespace {

template <typename T>
T must(T&& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::forward<T>(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dir> <runs>\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/lurvik.db";
  const int n = std::atoi(argv[2]);
  const core::Context ctx = core::Context::Background();

  auto store = must(db::Store::OpenAndMigrate(ctx, path), "open");
  jobs::Repository jobsRepo(**store);
  runs::Repository runsRepo(**store);
  events::Repository eventsRepo(**store);

  jobs::CreateInput in{"bench", "shell", "* * * * *", "UTC", true, R"({"command":"true"})",
                       300,     0,       10,          "skip"};
  auto job = must(jobsRepo.Create(ctx, in), "create job");

  auto start = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // Due a second ago, so the claim's text comparison always finds it.
    auto queued = must(
        runsRepo.CreateQueuedWithAttempt(ctx, job->ID, core::SystemClock().Now() - 1s, 0), "queue");
    auto run = must(runsRepo.ClaimNextDue(ctx), "claim");
    must(eventsRepo.Log(
             ctx, events::kLevelInfo, "job_run", "run_started",
             core::Json{{"run_id", run->ID}, {"job_id", run->JobID}, {"attempt", run->Attempt}}),
         "event");
    must(runsRepo.MarkFinished(ctx, run->ID, "success", 0, "", "", "ok\n", 12), "finish");
    must(eventsRepo.Log(ctx, events::kLevelInfo, "job_run", "run_finished",
                        core::Json{{"run_id", run->ID},
                                   {"job_id", run->JobID},
                                   {"status", "success"},
                                   {"exit_code", 0},
                                   {"duration_ms", 12}}),
         "event");
    (void)queued;
  }
  double secs = duration<double>(steady_clock::now() - start).count();
  std::printf("runs_per_sec %.0f\n", n / secs);
  return 0;
}
