// The jobs repository: the only code that reads and writes the jobs table. It validates nothing
// (the API does, and the table's constraints reject the rest), keeps no state besides the store
// reference and no cache, and returns the stored row after every write. Safe to call from any
// thread; every call borrows the store's one connection for a single statement (plus the
// read-back), joining the caller's own borrow when it holds one.
#pragma once

#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/store.h"
#include "jobs/record.h"

namespace lurvik::jobs {

// The not-found sentinel every repository shares.
using db::ErrNotFound;

// What the scheduler and the runner need from the jobs table. Implemented by Repository; tests of
// those services may implement it with a fake.
class JobRepository {
 public:
  virtual ~JobRepository() = default;
  // Every job whose enabled flag is 1, in no particular order.
  virtual core::Result<std::vector<ScheduleJob>> ListEnabled(const core::Context& ctx) = 0;
  // The job, or ErrNotFound.
  virtual core::Result<Record> GetByID(const core::Context& ctx, std::string_view id) = 0;
};

class Repository : public JobRepository {
 public:
  // store and clock must outlive the repository; clock stamps every row it writes.
  explicit Repository(db::Store& store, const core::Clock& clock = core::SystemClock())
      : store_(store), clock_(clock) {}

  // All jobs, newest created_at first (text order); empty when there are none.
  core::Result<std::vector<Record>> List(const core::Context& ctx);
  core::Result<Record> GetByID(const core::Context& ctx, std::string_view id) override;
  core::Result<std::vector<ScheduleJob>> ListEnabled(const core::Context& ctx) override;
  // Inserts a new job with a "job" identifier and created_at = updated_at = now, and returns the
  // stored row. A constraint violation returns SQLite's error and inserts nothing.
  core::Result<Record> Create(const core::Context& ctx, const CreateInput& in);
  // Replaces every input field and updated_at of job id; id and created_at never change.
  // ErrNotFound when no such job.
  core::Result<Record> Update(const core::Context& ctx, std::string_view id, const CreateInput& in);
  // Writes the enabled flag and updated_at (even when the flag is unchanged). ErrNotFound when
  // no such job.
  core::Result<Record> SetEnabled(const core::Context& ctx, std::string_view id, bool enabled);
  // Deletes the job and, through the foreign key, all its runs (not their output files).
  // ErrNotFound when no such job.
  core::Status Delete(const core::Context& ctx, std::string_view id);

 private:
  db::Store& store_;
  const core::Clock& clock_;
};

}  // namespace lurvik::jobs
