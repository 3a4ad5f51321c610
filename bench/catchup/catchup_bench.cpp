// The start-up catch-up after a long outage: 100 enabled per-minute jobs, each with three days of
// finished runs (4,320), and a heartbeat 1,000 minutes back, so 100,000 missed instants to queue.
// The same prepared database is copied twice; the catch-up runs on one copy and the per-instant
// form (for every instant one existence query, then one insert in its own transaction) on the
// other. Prints both times, the ratio and the runs each queued.
// Usage: bench_catchup <dir> [jobs-for-the-per-instant-form]
//   With a job count below 100 the per-instant form stops after that many jobs and its time is
//   scaled up to 100 jobs (its cost is the same for every job); the output says so.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/catchup.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/rowtime.h"
#include "db/store.h"
#include "events/repository.h"
#include "jobs/repository.h"
#include "runs/repository.h"
#include "settings/repository.h"

using namespace lurvik;
using namespace std::chrono;

namespace {

constexpr int kJobs = 100;
constexpr int kHistoryRuns = 4320;  // three days, one a minute
constexpr auto kOutage = minutes(1000);

template <typename T>
T must(T&& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::forward<T>(r);
}

struct Repos {
  explicit Repos(db::Store& s) : jobs(s), runs(s), settings(s), events(s) {}
  jobs::Repository jobs;
  runs::Repository runs;
  settings::Repository settings;
  events::Repository events;
};

// The jobs, their history (finished runs at the times live activations give: a whole minute
// plus the moment the tick was handled) and the heartbeat.
void populate(const std::string& path, core::Instant now) {
  const core::Context ctx = core::Context::Background();
  auto store = must(db::Store::OpenAndMigrate(ctx, path), "open base");
  Repos r(**store);
  const core::Instant heartbeat = now - kOutage;
  for (int j = 0; j < kJobs; ++j) {
    jobs::CreateInput in{"job " + std::to_string(j), "shell", "* * * * *", "UTC", true,
                         R"({"command":"true"})",    300,     0,           10,    "skip"};
    auto job = must(r.jobs.Create(ctx, in), "create job");
    db::Conn conn = std::move(*must((*store)->BeginTx(ctx), "begin"));
    for (int i = kHistoryRuns; i >= 1; --i) {
      const std::string at = core::FormatRowTime(heartbeat - minutes(i) + milliseconds(137));
      const std::string id = "run_h" + std::to_string(j) + "_" + std::to_string(i);
      must(conn.Exec("INSERT INTO job_runs (id, job_id, scheduled_at, started_at, finished_at, "
                     "status, attempt, exit_code, output_tail, duration_ms, created_at, "
                     "updated_at) VALUES (?, ?, ?, ?, ?, 'success', 0, 0, 'ok', 12, ?, ?)",
                     {id, job->ID, at, at, at, at, at}),
           "insert history");
    }
    must(conn.Commit(), "commit");
  }
  must(r.settings.Upsert(ctx, settings::kSchedulerHeartbeatAt, core::FormatRowTime(heartbeat)),
       "heartbeat");
  must((*store)->Close(), "close base");
}

int64_t queuedRuns(db::Store& store) {
  db::Conn conn = std::move(*must(store.Acquire(core::Context::Background()), "acquire"));
  return *must(conn.QueryRow("SELECT COUNT(*) FROM job_runs WHERE status = 'queued'", {},
                             [](const db::Stmt& s) { return s.Int64(0); }),
               "count");
}

// The catch-up as the daemon runs it; gives seconds.
double catchup(const std::string& path, core::Instant now, int64_t* queued) {
  const core::Context ctx = core::Context::Background();
  auto store = must(db::Store::OpenAndMigrate(ctx, path), "open");
  Repos r(**store);
  core::Logger quiet([](std::string_view) {});
  auto start = steady_clock::now();
  must(app::runStartupCatchup(ctx, now, {quiet, r.jobs, r.runs, r.settings, &r.events}),
       "catch-up");
  double secs = duration<double>(steady_clock::now() - start).count();
  *queued = queuedRuns(**store);
  return secs;
}

// The per-instant form over the first maxJobs jobs; gives seconds.
double perInstant(const std::string& path, core::Instant now, int maxJobs, int64_t* queued) {
  const core::Context ctx = core::Context::Background();
  auto store = must(db::Store::OpenAndMigrate(ctx, path), "open");
  Repos r(**store);
  const core::Instant heartbeat = now - kOutage;
  auto start = steady_clock::now();
  auto enabled = must(r.jobs.ListEnabled(ctx), "list");
  int done = 0;
  for (const jobs::ScheduleJob& job : *enabled) {
    if (done++ == maxJobs) break;
    auto missed = must(app::missedRunTimes(job, heartbeat, now, 1000), "missed");
    for (core::Instant at : missed->times) {
      if (*must(r.runs.ExistsByJobAndScheduledAt(ctx, job.ID, at), "exists")) continue;
      must(r.runs.CreateQueuedWithAttempt(ctx, job.ID, at, 0), "queue");
    }
  }
  double secs = duration<double>(steady_clock::now() - start).count();
  *queued = queuedRuns(**store);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <dir> [jobs-for-the-per-instant-form]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int perInstantJobs = argc == 3 ? std::atoi(argv[2]) : kJobs;
  const core::Instant now = floor<minutes>(core::SystemClock().Now()) + seconds(30);
  const std::string base = dir + "/base.db", a = dir + "/catchup.db", b = dir + "/instant.db";

  populate(base, now);
  std::filesystem::copy_file(base, a);
  std::filesystem::copy_file(base, b);

  int64_t queuedA = 0, queuedB = 0;
  const double tA = catchup(a, now, &queuedA);
  double tB = perInstant(b, now, perInstantJobs, &queuedB);
  const bool scaled = perInstantJobs < kJobs;
  if (scaled) tB *= double(kJobs) / perInstantJobs;

  std::printf("catchup_seconds %.3f\n", tA);
  std::printf("catchup_queued %lld\n", static_cast<long long>(queuedA));
  std::printf(
      "per_instant_seconds %.3f%s\n", tB,
      scaled ? (" (measured on " + std::to_string(perInstantJobs) + " jobs, scaled)").c_str() : "");
  std::printf("per_instant_queued %lld\n", static_cast<long long>(queuedB));
  std::printf("ratio %.1f\n", tB / tA);
  return 0;
}
