#include "runs/record.h"

namespace lurvik::runs {

bool IsTerminal(std::string_view status) {
  return status == kStatusSuccess || status == kStatusFailed || status == kStatusCancelled ||
         status == kStatusTimedOut || status == kStatusSkippedOverlap;
}

namespace {

void putText(core::OrderedJson& j, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) j[key] = *v;
}

void putInt(core::OrderedJson& j, const char* key, const std::optional<int64_t>& v) {
  if (v) j[key] = *v;
}

}  // namespace

core::OrderedJson Record::ToJson() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = ID;
  j["job_id"] = JobID;
  j["scheduled_at"] = ScheduledAt;
  putText(j, "started_at", StartedAt);
  putText(j, "finished_at", FinishedAt);
  j["status"] = Status;
  j["attempt"] = Attempt;
  putInt(j, "exit_code", ExitCode);
  putText(j, "error_msg", ErrorMsg);
  putText(j, "output_path", OutputPath);
  putText(j, "output_tail", OutputTail);
  putInt(j, "duration_ms", DurationMS);
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

}  // namespace lurvik::runs
