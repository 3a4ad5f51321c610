#include "jobs/record.h"

namespace lurvik::jobs {

void Record::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject()
      .Member("id", ID)
      .Member("name", Name)
      .Member("type", Type)
      .Member("schedule", Schedule)
      .Member("timezone", Timezone)
      .Member("enabled", Enabled)
      .Member("payload_json", PayloadJSON)
      .Member("timeout_sec", TimeoutSec)
      .Member("retry_max", RetryMax)
      .Member("retry_backoff_sec", RetryBackoffSec)
      .Member("overlap_policy", OverlapPolicy)
      .Member("created_at", CreatedAt)
      .Member("updated_at", UpdatedAt)
      .EndObject();
}

core::OrderedJson Record::ToJson() const {
  std::string text;
  core::JsonWriter w(text);
  WriteJSON(w);
  return core::OrderedJson::parse(text);
}

}  // namespace lurvik::jobs
