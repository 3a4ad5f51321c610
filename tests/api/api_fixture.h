// A router over a real store in a temporary directory, with the real job, run, settings and
// event repositories and fakes for the scheduler, the runner and the maintenance worker. Requests
// go straight to the handler, without sockets.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/dependencies.h"
#include "api/router.h"
#include "core/json.h"
#include "core/log.h"
#include "db/store.h"
#include "events/repository.h"
#include "jobs/repository.h"
#include "runs/repository.h"
#include "settings/repository.h"
#include "testutil/temp_dir.h"

namespace lurvik::api::testing {

class FakeScheduler : public SchedulerInfo {
 public:
  std::optional<core::Instant> NextRun(std::string_view jobID) const override {
    auto it = next.find(std::string(jobID));
    if (it == next.end()) return std::nullopt;
    return it->second;
  }
  int64_t RegisteredJobs() const override { return registered; }
  core::Status Reload(const core::Context&) override {
    ++reloads;
    return reloadResult;
  }
  core::Status ReloadJob(const core::Context&, std::string_view jobID) override {
    ++reloads;
    reloadedJobs.emplace_back(jobID);
    return reloadResult;
  }
  bool Running() const override { return running; }

  std::map<std::string, core::Instant> next;
  int64_t registered = 0;
  bool running = true;
  int reloads = 0;
  // The jobs ReloadJob was asked for, in order.
  std::vector<std::string> reloadedJobs;
  core::Status reloadResult;
};

class FakeRunner : public RunnerControl {
 public:
  int64_t CancelRunningByJob(std::string_view jobID) override {
    cancelledFor.emplace_back(jobID);
    return cancelCount;
  }
  bool Running() const override { return running; }
  std::string LiveOutputPath(std::string_view runID) const override {
    if (onLiveLookup) onLiveLookup(runID);
    auto it = livePaths.find(std::string(runID));
    return it == livePaths.end() ? std::string() : it->second;
  }
  std::optional<int64_t> EndedOutputBytes(std::string_view runID) const override {
    auto it = endedBytes.find(std::string(runID));
    if (it == endedBytes.end()) return std::nullopt;
    return it->second;
  }

  int64_t cancelCount = 0;
  std::map<std::string, std::string> livePaths;
  std::map<std::string, int64_t> endedBytes;
  // Called at each LiveOutputPath, to stage what happens while a follower asks.
  std::function<void(std::string_view)> onLiveLookup;
  bool running = true;
  std::vector<std::string> cancelledFor;
};

class FakeMaintenanceWorker : public MaintenanceControl {
 public:
  bool Running() const override { return running; }
  bool running = true;
};

// One event row as stored.
struct StoredEvent {
  std::string level, category, message;
  core::Json meta;
};

class ApiTest : public ::testing::Test {
 protected:
  ApiTest();

  // The router over deps_ as it is now; tests may change deps_ first.
  http::Handler Router() { return NewRouter(deps_); }

  http::Response Do(std::string method, std::string path, std::string body = "",
                    http::Headers headers = {});
  // The same request through the given router, which keeps what it keeps between requests.
  http::Response DoOn(const http::Handler& router, std::string method, std::string path,
                      std::string body = "", http::Headers headers = {});
  // The answer's body parsed as JSON (fails the test when it is not).
  static core::OrderedJson Body(const http::Response& res);

  // Creates a job through the API and returns its identifier.
  std::string CreateJob(const std::string& body);
  // A valid create body with the given extra members merged in.
  static std::string JobBody(const core::Json& overrides = core::Json::object());

  std::vector<StoredEvent> Events();
  // Runs a statement on the store (failure injection, fixtures).
  void Exec(const std::string& sql);
  // The process-log lines written so far, parsed.
  std::vector<core::OrderedJson> LogLines();

  testutil::TempDir dir_;
  std::unique_ptr<db::Store> store_;
  std::unique_ptr<jobs::Repository> jobs_;
  std::unique_ptr<runs::Repository> runs_;
  std::unique_ptr<settings::Repository> settings_;
  std::unique_ptr<events::Repository> events_;
  FakeScheduler scheduler_;
  FakeRunner runner_;
  FakeMaintenanceWorker worker_;
  Dependencies deps_;

  std::mutex logMu_;
  std::vector<std::string> logLines_;
};

}  // namespace lurvik::api::testing
