#include "runner/http_job.h"

namespace lurvik::runner {

// HTTP requests are not executed by this build yet: such runs fail as an unsupported type
// would, without sending anything.
runOutcome executeHTTP(const core::Context&, std::string_view, std::string_view,
                       const jobs::Record&) {
  runOutcome out;
  out.status = "failed";
  out.errorMsg = "unsupported_job_type";
  return out;
}

}  // namespace lurvik::runner
