// Adapters that present the daemon's services as the API's narrow interfaces. Each wraps any
// object offering the interface's operations by name (return types may differ as long as they
// convert), so the application can wire its scheduler, runner and maintenance worker into
// Dependencies without those services depending on the API. An adapter holds a reference: the
// wrapped service must outlive it. Thread-safety is the wrapped service's.
#pragma once

#include "api/dependencies.h"

namespace lurvik::api {

template <typename Service>
class SchedulerAdapter final : public SchedulerInfo {
 public:
  explicit SchedulerAdapter(Service& service) : s_(service) {}
  std::optional<core::Instant> NextRun(std::string_view jobID) const override {
    return s_.NextRun(jobID);
  }
  std::vector<std::optional<core::Instant>> NextRuns(
      const std::vector<std::string_view>& jobIDs) const override {
    if constexpr (requires { s_.NextRuns(jobIDs); }) {
      return s_.NextRuns(jobIDs);
    } else {
      return SchedulerInfo::NextRuns(jobIDs);
    }
  }
  std::optional<uint64_t> Generation() const override {
    if constexpr (requires { s_.Generation(); }) {
      return s_.Generation();
    } else {
      return SchedulerInfo::Generation();
    }
  }
  int64_t RegisteredJobs() const override { return s_.RegisteredJobs(); }
  core::Status Reload(const core::Context& ctx) override { return s_.Reload(ctx); }
  core::Status ReloadJob(const core::Context& ctx, std::string_view jobID) override {
    if constexpr (requires { s_.ReloadJob(ctx, jobID); }) {
      return s_.ReloadJob(ctx, jobID);
    } else {
      return SchedulerInfo::ReloadJob(ctx, jobID);
    }
  }
  bool Running() const override { return s_.Running(); }

 private:
  Service& s_;
};

template <typename Service>
class RunnerAdapter final : public RunnerControl {
 public:
  explicit RunnerAdapter(Service& service) : s_(service) {}
  int64_t CancelRunningByJob(std::string_view jobID) override {
    return s_.CancelRunningByJob(jobID);
  }
  bool Running() const override { return s_.Running(); }
  std::string LiveOutputPath(std::string_view runID) const override {
    return s_.LiveOutputPath(runID);
  }
  std::optional<int64_t> EndedOutputBytes(std::string_view runID) const override {
    return s_.EndedOutputBytes(runID);
  }

 private:
  Service& s_;
};

template <typename Service>
class MaintenanceAdapter final : public MaintenanceControl {
 public:
  explicit MaintenanceAdapter(Service& service) : s_(service) {}
  bool Running() const override { return s_.Running(); }

 private:
  Service& s_;
};

}  // namespace lurvik::api
