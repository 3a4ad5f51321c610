#include "jobs/record.h"

namespace lurvik::jobs {

core::OrderedJson Record::ToJson() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = ID;
  j["name"] = Name;
  j["type"] = Type;
  j["schedule"] = Schedule;
  j["timezone"] = Timezone;
  j["enabled"] = Enabled;
  j["payload_json"] = PayloadJSON;
  j["timeout_sec"] = TimeoutSec;
  j["retry_max"] = RetryMax;
  j["retry_backoff_sec"] = RetryBackoffSec;
  j["overlap_policy"] = OverlapPolicy;
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

}  // namespace lurvik::jobs
