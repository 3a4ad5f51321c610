#include "runs/record.h"

namespace lurvik::runs {

bool IsTerminal(std::string_view status) {
  return status == kStatusSuccess || status == kStatusFailed || status == kStatusCancelled ||
         status == kStatusTimedOut || status == kStatusSkippedOverlap;
}

namespace {

void putText(core::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) w.Member(key, *v);
}

void putInt(core::JsonWriter& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) w.Member(key, *v);
}

}  // namespace

void Record::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject().Member("id", ID).Member("job_id", JobID).Member("scheduled_at", ScheduledAt);
  putText(w, "started_at", StartedAt);
  putText(w, "finished_at", FinishedAt);
  w.Member("status", Status).Member("attempt", Attempt);
  putInt(w, "exit_code", ExitCode);
  putText(w, "error_msg", ErrorMsg);
  putText(w, "output_path", OutputPath);
  putText(w, "output_tail", OutputTail);
  putInt(w, "duration_ms", DurationMS);
  w.Member("created_at", CreatedAt).Member("updated_at", UpdatedAt).EndObject();
}

core::OrderedJson Record::ToJson() const {
  std::string text;
  core::JsonWriter w(text);
  WriteJSON(w);
  return core::OrderedJson::parse(text);
}

}  // namespace lurvik::runs
