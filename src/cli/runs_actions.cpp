// The commands about runs: run a job now, list a job's runs, and print or follow a run's output.
#include <algorithm>
#include <array>
#include <ostream>
#include <thread>

#include "cli/actions.h"
#include "core/text.h"

namespace lurvik::cli {

namespace {

using namespace std::chrono_literals;

// How often a waiting or following client asks again when nothing new came.
constexpr auto kPollEvery = 200ms;

constexpr std::array<std::string_view, 7> kStatuses{
    "queued", "running", "success", "failed", "cancelled", "timed_out", "skipped_overlap"};

bool terminal(std::string_view status) { return status != "queued" && status != "running"; }

core::Result<core::Json> getRun(const Session& s, const std::string& id) {
  return s.daemon.CallJSON("GET", "/runs/" + PathEscape(id));
}

// Asks for the run until it has finished, and returns its record then.
core::Result<core::Json> waitForEnd(const Session& s, const std::string& id) {
  for (;;) {
    auto run = getRun(s, id);
    if (!run) return run;
    if (terminal(run->value("status", ""))) return run;
    std::this_thread::sleep_for(kPollEvery);
  }
}

// Prints the run's output as it is written. The daemon answers a read from an offset with the
// bytes written since, the offset to ask next ("Lurvik-Next-Offset") and whether the run has
// ended ("Lurvik-Run-Ended"); the output is complete once the run has ended and a read brings
// nothing more. A daemon without live output answers the whole output and no offset: then the
// client waits for the run to end and prints its output once.
core::Status followOutput(const Session& s, const std::string& id) {
  std::string path = "/runs/" + PathEscape(id) + "/output";
  int64_t offset = 0;
  for (;;) {
    auto answer = s.daemon.Call("GET", path + "?offset=" + std::to_string(offset));
    if (!answer) return core::Fail(answer.error());
    if (answer->status >= 400) return core::Fail(AnswerError(answer->status, answer->body));
    std::string_view nextText = answer->headers.Get("Lurvik-Next-Offset");
    if (nextText.empty()) break;
    std::optional<int64_t> next = core::ParseInt64(core::TrimSpace(nextText));
    if (!next || *next < offset) {
      return core::Fail(
          core::Errorf("the daemon answered an unusable output offset \"{}\"", nextText));
    }
    s.out << answer->body << std::flush;
    offset = *next;
    bool ended = core::TrimSpace(answer->headers.Get("Lurvik-Run-Ended")) == "true";
    if (ended && answer->body.empty()) return {};
    if (answer->body.empty()) std::this_thread::sleep_for(kPollEvery);
  }
  auto run = waitForEnd(s, id);
  if (!run) return core::Fail(run.error());
  auto answer = s.daemon.Call("GET", path);
  if (!answer) return core::Fail(answer.error());
  if (answer->status >= 400) return core::Fail(AnswerError(answer->status, answer->body));
  s.out << answer->body << std::flush;
  return {};
}

}  // namespace

Exit Run(const Session& s, const std::string& key, bool wait, bool follow) {
  auto job = ResolveJob(s, key);
  if (!job) return core::Fail(job.error());
  auto queued = s.daemon.CallJSON("POST", "/jobs/" + PathEscape(job->value("id", "")) + "/run");
  if (!queued) return core::Fail(queued.error());
  std::string id = queued->value("run_id", "");
  if (!wait && !follow) {
    if (s.json) {
      s.PrintJSON(*queued);
    } else {
      s.out << "queued run " << id << " of " << job->value("name", "") << "\n";
    }
    return 0;
  }
  if (follow && !s.json) {
    if (auto st = followOutput(s, id); !st) return core::Fail(st.error());
  }
  auto run = waitForEnd(s, id);
  if (!run) return core::Fail(run.error());
  if (s.json) {
    s.PrintJSON(*run);
  } else {
    // The outcome goes to standard error when the output went to standard output, so that the
    // job's own output stays as it was.
    (follow ? s.err : s.out) << RunLine(*run, s.View());
  }
  return RunExitStatus(run->value("status", ""));
}

Exit Runs(const Session& s, const std::string& key, const std::optional<std::string>& status,
          std::optional<long> limit) {
  if (status && std::find(kStatuses.begin(), kStatuses.end(), *status) == kStatuses.end()) {
    return core::Fail(core::Errorf(
        "--status must be one of queued, running, success, failed, cancelled, timed_out and "
        "skipped_overlap"));
  }
  if (limit && *limit < 0) return core::Fail("--limit must not be negative");
  auto job = ResolveJob(s, key);
  if (!job) return core::Fail(job.error());
  auto doc = s.daemon.CallJSON("GET", "/jobs/" + PathEscape(job->value("id", "")) + "/runs");
  if (!doc) return core::Fail(doc.error());
  core::Json runs = core::Json::array();
  for (const auto& run : (*doc)["runs"]) {
    if (limit && static_cast<long>(runs.size()) >= *limit) break;
    if (status && run.value("status", "") != *status) continue;
    runs.push_back(run);
  }
  if (s.json) {
    s.PrintJSON(core::Json{{"runs", runs}});
  } else {
    s.out << RunsTable(runs, s.View());
  }
  return 0;
}

Exit Logs(const Session& s, const std::string& id, bool follow) {
  if (follow) {
    if (auto st = followOutput(s, id); !st) return core::Fail(st.error());
    return 0;
  }
  auto answer = s.daemon.Call("GET", "/runs/" + PathEscape(id) + "/output");
  if (!answer) return core::Fail(answer.error());
  if (answer->status >= 400) return core::Fail(AnswerError(answer->status, answer->body));
  s.out << answer->body << std::flush;
  return 0;
}

}  // namespace lurvik::cli
