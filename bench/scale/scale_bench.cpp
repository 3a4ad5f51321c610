// Helper of bench/scale/run.sh.
//   bench_scale jobs <db> <n>                  n jobs (one in ten paused), newest created last
//   bench_scale queue <db> <n>                 one job running `true` and n runs of it queued
//   bench_scale history <db> <runs> <files> <dir>
//                                              100 jobs and their finished runs, spread over the
//                                              last 400 days; <files> of them name an output file
//                                              of 64 bytes in <dir>
//   bench_scale claim <db> <n>                 claims n runs; prints the median and p99 in ms
//   bench_scale pick <db> <n>                  runs the claim's choice of the next due run alone
//                                              n times; prints the median and p99 in ms
//   bench_scale commit <db> <n>                n one-row write transactions; prints the median
//                                              in ms (what any write costs on this disk)
//   bench_scale register <db>                  starts the scheduler over the enabled jobs;
//                                              prints the registration's time in ms
//   bench_scale reloadjob <db> <n>             pauses or resumes the first job n times, each
//                                              followed by the scheduler's reload of that job;
//                                              prints the reload's median in ms
// Databases are made through the store (so migrated as the daemon would) in one transaction, as
// a daemon that has been running would leave them: its maintenance ran today and compacted the
// file recently, so that a start does neither.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/rowtime.h"
#include "db/store.h"
#include "jobs/repository.h"
#include "runs/repository.h"
#include "scheduler/service.h"

namespace {

using namespace lurvik;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_scale: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(core::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

void must(const core::Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error().Message());
}

std::unique_ptr<db::Store> open(const std::string& path) {
  return must(db::Store::OpenAndMigrate(core::Context::Background(), path), "open");
}

void markMaintained(db::Conn& tx) {
  const std::string now = core::FormatRowTime(core::SystemClock().Now());
  for (const char* key : {"maintenance_last_run_at", "maintenance_last_vacuum_at"}) {
    must(tx.Exec("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, ?)",
                 {key, now, now}),
         "insert setting");
  }
}

std::vector<double> sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string at(core::Instant t) { return core::FormatRowTime(t); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* const kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Tokyo"};
const char* const kWords[] = {"backup", "sync", "report", "cleanup", "export", "import", "mail"};

void insertJob(db::Conn& tx, const std::string& id, const std::string& name, const char* schedule,
               const char* zone, bool enabled, const std::string& command,
               const std::string& created) {
  must(tx.Exec("INSERT INTO jobs (id, name, type, schedule, timezone, enabled, payload_json, "
               "timeout_sec, retry_max, retry_backoff_sec, overlap_policy, created_at, updated_at) "
               "VALUES (?, ?, 'shell', ?, ?, ?, ?, 300, 0, 10, 'allow', ?, ?)",
               {id, name, schedule, zone, int64_t{enabled ? 1 : 0},
                "{\"command\":\"" + command + "\"}", created, created}),
       "insert job");
}

void makeJobs(const std::string& path, int n) {
  auto store = open(path);
  auto tx = must(store->BeginTx(core::Context::Background()), "begin");
  const core::Instant base = core::SystemClock().Now() - std::chrono::hours(24 * 30);
  for (int i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "job_scale%06d", i);
    const std::string name =
        std::string(kWords[i % 7]) + " " + std::to_string(i) + " " + kWords[(i / 7) % 7];
    // Daily or on weekdays at minutes spread over the day: a few activations a minute in all.
    const std::string schedule = std::to_string(i % 60) + " " + std::to_string((i / 60) % 24) +
                                 (i % 3 == 0 ? " * * 1-5" : " * * *");
    insertJob(tx, id, name, schedule.c_str(), kZones[i % 4], i % 10 != 9, "true",
              at(base + std::chrono::seconds(i)));
  }
  markMaintained(tx);
  must(tx.Commit(), "commit");
}

void makeQueue(const std::string& path, int n) {
  auto store = open(path);
  auto tx = must(store->BeginTx(core::Context::Background()), "begin");
  const core::Instant now = core::SystemClock().Now();
  const std::string created = at(now - std::chrono::hours(1));
  insertJob(tx, "job_drain", "drain", "0 0 1 1 *", "UTC", true, "true", created);
  for (int i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "run_queued%07d", i);
    const std::string t = at(now - std::chrono::hours(1) + std::chrono::milliseconds(i));
    must(tx.Exec("INSERT INTO job_runs (id, job_id, scheduled_at, status, attempt, created_at, "
                 "updated_at) VALUES (?, 'job_drain', ?, 'queued', 0, ?, ?)",
                 {std::string_view(id), t, t, t}),
         "insert run");
  }
  markMaintained(tx);
  must(tx.Commit(), "commit");
}

void makeHistory(const std::string& path, int runs, int files, const std::string& dir) {
  auto store = open(path);
  auto tx = must(store->BeginTx(core::Context::Background()), "begin");
  const core::Instant now = core::SystemClock().Now();
  const std::string created = at(now - std::chrono::hours(24 * 401));
  for (int j = 0; j < 100; ++j) {
    insertJob(tx, "job_hist" + std::to_string(j), "history " + std::to_string(j), "* * * * *",
              "UTC", false, "true", created);
  }
  const std::string out(63, 'x');
  const int everyFile = files > 0 ? std::max(1, runs / files) : 0;
  int made = 0;
  for (int i = 0; i < runs; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "run_hist%07d", i);
    // Oldest first, evenly over 400 days.
    const core::Instant start =
        now - std::chrono::hours(24 * 400) +
        std::chrono::milliseconds(int64_t{400} * 24 * 3600 * 1000 / runs * i);
    const std::string s = at(start), f = at(start + std::chrono::milliseconds(20));
    db::Value output = std::nullopt;
    std::string file;
    if (everyFile > 0 && i % everyFile == 0 && made < files) {
      file = dir + "/" + id + ".log";
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, (out + "\n").data(), 64) != 64) die("write " + file);
      ::close(fd);
      output = std::string_view(file);
      ++made;
    }
    must(tx.Exec("INSERT INTO job_runs (id, job_id, scheduled_at, started_at, finished_at, status, "
                 "attempt, exit_code, output_path, duration_ms, created_at, updated_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, 0, 0, ?, 20, ?, ?)",
                 {std::string_view(id), "job_hist" + std::to_string(i % 100), s, s, f,
                  i % 5 == 0 ? "failed" : "success", output, s, f}),
         "insert run");
  }
  markMaintained(tx);
  must(tx.Commit(), "commit");
}

void claim(const std::string& path, int n) {
  auto store = open(path);
  runs::Repository repo(*store);
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    must(repo.ClaimNextDue(core::Context::Background()), "claim");
    times.push_back(ms(Clock::now() - t0));
  }
  std::sort(times.begin(), times.end());
  std::printf("%.3f %.3f\n", times[times.size() / 2], times[times.size() * 99 / 100]);
}

void pick(const std::string& path, int n) {
  auto store = open(path);
  const std::string now = core::FormatRowTime(core::SystemClock().Now());
  std::string_view sql;
  for (const auto& s : runs::IndexedStatements()) {
    if (s.name == "claim") sql = s.sql;
  }
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    auto conn = must(store->Acquire(core::Context::Background()), "acquire");
    auto t0 = Clock::now();
    must(conn.QueryRow(sql, {now}, [](const db::Stmt& s) { return s.Text(0); }), "pick");
    times.push_back(ms(Clock::now() - t0));
  }
  times = sorted(times);
  std::printf("%.4f %.4f\n", times[times.size() / 2], times[times.size() * 99 / 100]);
}

void commit(const std::string& path, int n) {
  auto store = open(path);
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    auto conn = must(store->Acquire(core::Context::Background()), "acquire");
    auto t0 = Clock::now();
    must(conn.Exec("INSERT OR REPLACE INTO settings (key, value, updated_at) "
                   "VALUES ('bench_commit', ?, '')",
                   {int64_t{i}}),
         "write");
    times.push_back(ms(Clock::now() - t0));
  }
  times = sorted(times);
  std::printf("%.3f\n", times[times.size() / 2]);
}

void reloadJob(const std::string& path, int n) {
  auto store = open(path);
  jobs::Repository repo(*store);
  scheduler::Service svc(core::Logger([](std::string_view) {}), repo, nullptr);
  must(svc.Start(core::Context::Background()), "start");
  auto list = must(repo.List(core::Context::Background()), "list");
  const std::string id = list.back().ID;
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    must(repo.SetEnabled(core::Context::Background(), id, i % 2 == 1), "set enabled");
    auto t0 = Clock::now();
    must(svc.ReloadJob(core::Context::Background(), id), "reload job");
    times.push_back(ms(Clock::now() - t0));
  }
  svc.Stop(core::Context::Background());
  times = sorted(times);
  std::printf("%.3f\n", times[times.size() / 2]);
}

void registerAll(const std::string& path) {
  auto store = open(path);
  jobs::Repository repo(*store);
  scheduler::Service svc(core::Logger([](std::string_view) {}), repo, nullptr);
  auto t0 = Clock::now();
  must(svc.Start(core::Context::Background()), "start");
  const double took = ms(Clock::now() - t0);
  svc.Stop(core::Context::Background());
  std::printf("%.1f %d\n", took, svc.RegisteredJobs());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "jobs") {
    makeJobs(a[1], std::stoi(a[2]));
  } else if (a.size() == 3 && a[0] == "queue") {
    makeQueue(a[1], std::stoi(a[2]));
  } else if (a.size() == 5 && a[0] == "history") {
    makeHistory(a[1], std::stoi(a[2]), std::stoi(a[3]), a[4]);
  } else if (a.size() == 3 && a[0] == "claim") {
    claim(a[1], std::stoi(a[2]));
  } else if (a.size() == 3 && a[0] == "pick") {
    pick(a[1], std::stoi(a[2]));
  } else if (a.size() == 3 && a[0] == "commit") {
    commit(a[1], std::stoi(a[2]));
  } else if (a.size() == 3 && a[0] == "reloadjob") {
    reloadJob(a[1], std::stoi(a[2]));
  } else if (a.size() == 2 && a[0] == "register") {
    registerAll(a[1]);
  } else {
    std::fprintf(stderr, "usage: see bench/scale/scale_bench.cpp\n");
    return 2;
  }
  return 0;
}
