// The commands of the terminal client, one function each, called once the command line is
// parsed. Each writes its output through the Session and returns the process's exit status, or
// an error that the entry point prints (exit status 3 for no daemon, 1 for any other).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/session.h"
#include "core/error.h"

namespace lurvik::cli {

using Exit = core::Result<int>;

// Flags of add and edit: each set one sets its field; the rest keep the file's or job's value.
struct JobFlags {
  std::optional<std::string> file;
  std::optional<std::string> name, type, schedule, timezone, overlap;
  std::optional<std::string> command, method, url, body, payload;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<int64_t> timeout, retries, backoff;
  bool paused = false;
  bool enabled = false;
};

// jobs_actions.cpp
Exit Status(const Session& s);
Exit Jobs(const Session& s, bool namesOnly);
Exit Show(const Session& s, const std::string& job);
Exit Add(const Session& s, const JobFlags& flags);
Exit Edit(const Session& s, const std::string& job, const JobFlags& flags);
Exit Remove(const Session& s, const std::string& job, bool yes);
Exit SetPaused(const Session& s, const std::string& job, bool paused);
Exit Cancel(const Session& s, const std::string& job);
Exit Next(const Session& s, const std::string& schedule, const std::string& zone, long count,
          const std::optional<std::string>& from);

// runs_actions.cpp
Exit Run(const Session& s, const std::string& job, bool wait, bool follow);
Exit Runs(const Session& s, const std::string& job, const std::optional<std::string>& status,
          std::optional<long> limit);
Exit Logs(const Session& s, const std::string& run, bool follow);

// code_actions.cpp
struct ExportOptions {
  std::optional<std::string> file;
  std::string format = "json";
  std::string image;
  std::string curlImage;
  std::string nameSpace;
};
Exit Export(const Session& s, const ExportOptions& options);
Exit Import(const Session& s, const std::string& file, bool dryRun, bool prune);

}  // namespace lurvik::cli
