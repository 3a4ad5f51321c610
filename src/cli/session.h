// What every command of the terminal client works with: the line to the daemon, the chosen
// output form (tables for people or JSON for scripts, colour or not), the standard streams, and
// the look-up of a job by name or identifier. One Session serves one command on one thread.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/daemon_client.h"
#include "cli/views.h"
#include "core/error.h"
#include "core/json.h"

namespace lurvik::cli {

struct Session {
  DaemonClient daemon;
  bool json = false;
  bool colour = false;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool inIsTerminal = false;

  // The current instant, the local zone and the colour choice.
  ViewOptions View() const;

  // Writes a JSON value for scripts, pretty-printed, with a newline.
  void PrintJSON(const core::Json& value) const;
};

// The one job among jobs (the "jobs" list of GET /jobs) that key names: the job whose identifier
// is key, else the only job named key. Fails with "no job named X" or, when several share the
// name, with "job name X is ambiguous; candidates:" and one line per candidate (identifier,
// schedule, zone).
core::Result<core::Json> PickJob(const core::Json& jobs, std::string_view key);

// PickJob over the daemon's current jobs.
core::Result<core::Json> ResolveJob(const Session& s, std::string_view key);

// The daemon's decorated jobs (GET /jobs).
core::Result<core::Json> ListJobs(const Session& s);

// The whole content of the file at path, or of standard input when path is "-".
core::Result<std::string> ReadInput(const Session& s, const std::string& path);

// A path segment with every byte outside the unreserved set percent-encoded.
std::string PathEscape(std::string_view segment);

}  // namespace lurvik::cli
