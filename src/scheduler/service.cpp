#include "scheduler/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace lurvik::scheduler {
namespace {

// Every enqueue gets its own budget, not derived from any caller: an activation has no caller.
constexpr std::chrono::seconds kEnqueueBudget{5};

// The activation callback. The scheduled time is the instant the callback runs, with its
// sub-second part, not the nominal activation: that is what tells a live run from one the
// start-up catch-up computed.
void activate(const core::Logger& logger, const EnqueueFunc& enqueue, const core::Clock& clock,
              const jobs::ScheduleJob& job) {
  const core::Instant scheduledAt = clock.Now();
  if (!enqueue) {
    logger.Warn("job trigger has no enqueue handler", {{"job_id", job.ID}, {"name", job.Name}});
    return;
  }
  core::Status st;
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kEnqueueBudget);
    st = enqueue(ctx, job.ID, scheduledAt);
  }
  if (!st) {
    logger.Error("failed to enqueue scheduled run",
                 {{"job_id", job.ID}, {"name", job.Name}, {"error", st.error()}});
    return;
  }
  logger.Info(
      "scheduled run enqueued",
      {{"job_id", job.ID}, {"name", job.Name}, {"scheduled_at", core::FormatSeconds(scheduledAt)}});
}

}  // namespace

Service::Service(core::Logger logger, jobs::JobRepository& repo, EnqueueFunc enqueue,
                 CronEngine::Options engine)
    : logger_(std::move(logger)),
      repo_(repo),
      enqueue_(std::move(enqueue)),
      clock_(engine.clock ? engine.clock : &core::SystemClock()),
      cron_(engine) {}

Service::~Service() { (void)cron_.Stop().Wait(core::Context::Background()); }

core::Status Service::Start(const core::Context& ctx) {
  std::unique_lock lk(mu_);
  if (running_) return {};
  if (core::Status st = reloadLocked(ctx); !st) return st;
  cron_.Start();
  running_ = true;
  return {};
}

core::Status Service::Reload(const core::Context& ctx) {
  std::unique_lock lk(mu_);
  return reloadLocked(ctx);
}

void Service::Stop(const core::Context& ctx) {
  std::optional<StopWaiter> waiter;
  {
    std::unique_lock lk(mu_);
    if (!running_) return;
    waiter.emplace(cron_.Stop());
    running_ = false;
  }
  // Outside the lock: a slow enqueue must not hold up the API's status reads.
  (void)waiter->Wait(ctx);
}

int Service::RegisteredJobs() const {
  std::shared_lock lk(mu_);
  return static_cast<int>(entries_.size());
}

bool Service::Running() const {
  std::shared_lock lk(mu_);
  return running_;
}

core::Status Service::ReloadJob(const core::Context& ctx, std::string_view jobID) {
  std::unique_lock lk(mu_);
  core::Result<jobs::Record> job = repo_.GetByID(ctx, jobID);
  if (!job && !job.error().Is(jobs::ErrNotFound())) return core::Fail(job.error());
  unregisterLocked(jobID);
  if (!job || !job->Enabled) return {};
  return registerLocked(jobs::ScheduleJob{job->ID, job->Name, job->Schedule, job->Timezone});
}

std::optional<core::Instant> Service::NextRun(std::string_view jobID) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(jobID);
  if (it == entries_.end()) return std::nullopt;
  std::optional<Entry> entry = cron_.Lookup(it->second.entry);
  if (!entry) return std::nullopt;
  return entry->next;
}

std::vector<std::optional<core::Instant>> Service::NextRuns(
    const std::vector<std::string_view>& jobIDs) const {
  std::vector<std::optional<core::Instant>> out(jobIDs.size());
  std::shared_lock lk(mu_);
  // The engine lists its registrations in the order added, which is ascending id order.
  const std::vector<Entry> all = cron_.Entries();
  for (size_t i = 0; i < jobIDs.size(); ++i) {
    auto it = entries_.find(jobIDs[i]);
    if (it == entries_.end()) continue;
    auto e = std::lower_bound(all.begin(), all.end(), it->second.entry,
                              [](const Entry& a, EntryID id) { return a.id < id; });
    if (e != all.end() && e->id == it->second.entry) out[i] = e->next;
  }
  return out;
}

uint64_t Service::Generation() const {
  std::shared_lock lk(mu_);
  return cron_.Generation();
}

std::vector<Service::Registration> Service::Registrations() const {
  std::shared_lock lk(mu_);
  const std::vector<Entry> all = cron_.Entries();
  std::vector<Registration> out;
  out.reserve(entries_.size());
  for (const auto& [jobID, reg] : entries_) {
    auto e = std::lower_bound(all.begin(), all.end(), reg.entry,
                              [](const Entry& a, EntryID id) { return a.id < id; });
    std::optional<core::Instant> next;
    if (e != all.end() && e->id == reg.entry) next = e->next;
    out.push_back(Registration{reg.job, next});
  }
  return out;
}

core::Status Service::registerLocked(const jobs::ScheduleJob& job) {
  const std::string expr = fmt::format("CRON_TZ={} {}", job.Timezone, job.Schedule);
  core::Result<EntryID> id =
      cron_.AddFunc(expr, [logger = logger_, enqueue = enqueue_, clock = clock_, job] {
        activate(logger, enqueue, *clock, job);
      });
  if (!id) return core::Fail(core::Wrap(fmt::format("register job {} failed", job.ID), id.error()));
  entries_[job.ID] = Registered{*id, job};
  return {};
}

void Service::unregisterLocked(std::string_view jobID) {
  auto it = entries_.find(jobID);
  if (it == entries_.end()) return;
  cron_.Remove(it->second.entry);
  entries_.erase(it);
}

core::Status Service::reloadLocked(const core::Context& ctx) {
  cron_.RemoveAll();
  entries_.clear();
  core::Result<std::vector<jobs::ScheduleJob>> jobs = repo_.ListEnabled(ctx);
  if (!jobs) return core::Fail(jobs.error());
  for (const jobs::ScheduleJob& job : *jobs) {
    if (core::Status st = registerLocked(job); !st) return st;
  }
  return {};
}

}  // namespace lurvik::scheduler
