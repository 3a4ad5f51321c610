// The statements that read or delete runs stay on an index however long the history grows: the
// plan SQLite makes for each, as the repositories run it, reaches job_runs through an index and
// sorts nothing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "maintenance/service.h"
#include "runs/repository.h"
#include "testutil/temp_store.h"

namespace lurvik {
namespace {

// The detail lines of the statement's query plan.
std::vector<std::string> planOf(db::Store& store, const std::string& sql) {
  std::vector<std::string> out;
  auto conn = store.Acquire(core::Context::Background());
  if (!conn) {
    ADD_FAILURE() << conn.error().Message();
    return out;
  }
  auto stmt = conn->Prepare("EXPLAIN QUERY PLAN " + sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().Message();
    return out;
  }
  for (;;) {
    auto row = stmt->Step();
    if (!row) {
      ADD_FAILURE() << sql << ": " << row.error().Message();
      break;
    }
    if (!*row) break;
    out.push_back(stmt->Text(3));
  }
  return out;
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

TEST(QueryPlan, RunStatementsReadThroughAnIndex) {
  struct Expected {
    std::string index;   // the index the plan must name
    bool sorts = false;  // whether a sort is inherent (one job's runs by a computed time)
  };
  const std::map<std::string, Expected> expected = {
      {"claim", {"idx_job_runs_queued_due"}},
      {"runs page", {"idx_job_runs_job_created_desc"}},
      {"latest run", {"idx_job_runs_job_created_desc"}},
      {"latest run of each job", {"idx_job_runs_job_created_desc"}},
      {"catch-up range", {"idx_job_runs_job_scheduled"}},
      {"catch-up lookup", {"idx_job_runs_job_scheduled"}},
      {"purge by age", {"idx_job_runs_ended"}},
      {"purge of successes by age", {"idx_job_runs_ended"}},
      {"purge keeping the newest", {"idx_job_runs_job_recent"}},
      {"purge keeping the newest successes", {"idx_job_runs_job_recent"}},
      {"output file still named", {"idx_job_runs_output_path"}},
      {"output-log cap walk", {"idx_job_runs_output_ended"}},
      {"storage usage walk", {"idx_job_runs_output_path"}},
  };
  std::vector<std::pair<std::string, std::string>> statements;
  for (const auto& s : runs::IndexedStatements()) statements.emplace_back(s.name, s.sql);
  for (const auto& s : maintenance::IndexedStatements()) statements.emplace_back(s.name, s.sql);

  testutil::TempStore store;
  std::set<std::string> seen;
  for (const auto& [name, sql] : statements) {
    SCOPED_TRACE(name);
    seen.insert(name);
    auto it = expected.find(name);
    ASSERT_NE(it, expected.end()) << "no expectation for " << sql;
    std::vector<std::string> plan = planOf(store.store(), sql);
    std::string all;
    for (const std::string& line : plan) all += line + "\n";
    EXPECT_TRUE(contains(all, it->second.index)) << all;
    for (const std::string& line : plan) {
      // Every read of the runs goes through an index (or the row id); only the job list itself
      // is walked whole, by the latest run of each job.
      if (line.starts_with("SCAN ") && !line.starts_with("SCAN jobs ")) {
        EXPECT_TRUE(contains(line, "USING INDEX") || contains(line, "USING COVERING INDEX")) << all;
      }
      EXPECT_FALSE(contains(line, "TEMP B-TREE")) << all;
    }
  }
  EXPECT_EQ(seen.size(), expected.size());
}

}  // namespace
}  // namespace lurvik
