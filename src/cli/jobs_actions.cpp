// The commands that read and change jobs, the health report and the schedule preview.
#include <ostream>

#include "cli/actions.h"
#include "cli/definition.h"
#include "cli/table.h"
#include "core/rowtime.h"
#include "core/text.h"
#include "core/tz.h"
#include "scheduler/preview.h"

namespace lurvik::cli {

namespace {

std::string jobPath(const core::Json& job, std::string_view rest = "") {
  return "/jobs/" + PathEscape(job.value("id", "")) + std::string(rest);
}

// Applies the flags that were given to a definition in the making (a JSON object that may lack
// members). Payload pieces change the members of the payload they belong to and leave the others.
core::Status applyFlags(const JobFlags& f, core::OrderedJson* def) {
  auto& d = *def;
  if (f.name) d["name"] = *f.name;
  if (f.schedule) d["schedule"] = *f.schedule;
  if (f.timezone) d["timezone"] = *f.timezone;
  if (f.overlap) d["overlap_policy"] = *f.overlap;
  if (f.timeout) d["timeout_sec"] = *f.timeout;
  if (f.retries) d["retry_max"] = *f.retries;
  if (f.backoff) d["retry_backoff_sec"] = *f.backoff;
  if (f.paused) d["enabled"] = false;
  if (f.enabled) d["enabled"] = true;
  bool httpPieces = f.method || f.url || f.body || !f.headers.empty();
  if (f.type) {
    d["type"] = *f.type;
  } else if (!d.contains("type") || d["type"].is_null()) {
    if (f.command) d["type"] = "shell";
    if (httpPieces) d["type"] = "http";
  }
  if (f.payload) {
    auto payload = core::OrderedJson::parse(*f.payload, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) return core::Fail("--payload is not valid JSON");
    d["payload"] = std::move(payload);
  }
  if (f.command || httpPieces) {
    if (!d.contains("payload") || !d["payload"].is_object()) {
      d["payload"] = core::OrderedJson::object();
    }
    auto& p = d["payload"];
    if (f.command) p["command"] = *f.command;
    if (f.method) p["method"] = *f.method;
    if (f.url) p["url"] = *f.url;
    if (!f.headers.empty()) {
      p["headers"] = core::OrderedJson::object();
      for (const auto& h : f.headers) {
        size_t colon = h.find(':');
        if (colon == std::string::npos) {
          return core::Fail(core::Errorf("--header \"{}\" must be \"Name: value\"", h));
        }
        p["headers"][std::string(core::TrimSpace(h.substr(0, colon)))] =
            std::string(core::TrimSpace(h.substr(colon + 1)));
      }
    }
    if (f.body) p["body"] = *f.body;
  }
  return {};
}

core::Result<core::OrderedJson> fromFile(const Session& s, const std::string& path) {
  auto text = ReadInput(s, path);
  if (!text) return core::Fail(text.error());
  auto doc = core::OrderedJson::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return core::Fail(core::Errorf("{} does not hold a job definition (a JSON object)", path));
  }
  return doc;
}

// The definition to send: flags over the starting point, normalised.
core::Result<Definition> buildDefinition(const JobFlags& flags, core::OrderedJson start) {
  if (auto st = applyFlags(flags, &start); !st) return core::Fail(st.error());
  auto def = NormalizeDefinition(core::Json::parse(start.dump()));
  if (!def) return core::Fail(def.error());
  // The payload as written, member order included.
  if (start.contains("payload")) (*def)["payload"] = start["payload"];
  return def;
}

Exit printChanged(const Session& s, const core::Json& job, std::string_view verb) {
  if (s.json) {
    s.PrintJSON(job);
  } else {
    s.out << verb << " job " << job.value("name", "") << " (" << job.value("id", "") << ")\n";
  }
  return 0;
}

}  // namespace

Exit Status(const Session& s) {
  auto answer = s.daemon.Call("GET", "/health");
  if (!answer) return core::Fail(answer.error());
  auto doc = core::Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return core::Fail(AnswerError(answer->status, answer->body));
  if (s.json) {
    s.PrintJSON(doc);
  } else {
    s.out << HealthText(doc, s.daemon.Addr(), s.View());
  }
  return answer->status == 200 ? 0 : 1;
}

Exit Jobs(const Session& s, bool namesOnly) {
  auto jobs = ListJobs(s);
  if (!jobs) return core::Fail(jobs.error());
  if (namesOnly) {
    for (const auto& job : *jobs) s.out << job.value("name", "") << "\n";
  } else if (s.json) {
    s.PrintJSON(core::Json{{"jobs", *jobs}});
  } else {
    s.out << JobsTable(*jobs, s.View());
  }
  return 0;
}

Exit Show(const Session& s, const std::string& key) {
  auto job = ResolveJob(s, key);
  if (!job) return core::Fail(job.error());
  if (s.json) {
    s.PrintJSON(*job);
  } else {
    s.out << JobDetails(*job, s.View());
  }
  return 0;
}

Exit Add(const Session& s, const JobFlags& flags) {
  core::OrderedJson start = core::OrderedJson::object();
  if (flags.file) {
    auto doc = fromFile(s, *flags.file);
    if (!doc) return core::Fail(doc.error());
    start = std::move(*doc);
  }
  // A job on one's own machine runs on its clock unless told otherwise.
  if (!start.contains("timezone") && !flags.timezone) start["timezone"] = "Local";
  auto def = buildDefinition(flags, std::move(start));
  if (!def) return core::Fail(def.error());
  auto job = s.daemon.CallJSON("POST", "/jobs", RequestBody(*def));
  if (!job) return core::Fail(job.error());
  return printChanged(s, *job, "created");
}

Exit Edit(const Session& s, const std::string& key, const JobFlags& flags) {
  auto job = ResolveJob(s, key);
  if (!job) return core::Fail(job.error());
  core::OrderedJson start;
  if (flags.file) {
    auto doc = fromFile(s, *flags.file);
    if (!doc) return core::Fail(doc.error());
    start = std::move(*doc);
  } else {
    // A replacement carries every field, so the job's own values fill what the flags leave.
    auto current = DefinitionFromRecord(*job);
    if (!current) return core::Fail(current.error());
    start = std::move(*current);
  }
  auto def = buildDefinition(flags, std::move(start));
  if (!def) return core::Fail(def.error());
  auto stored = s.daemon.CallJSON("PUT", jobPath(*job), RequestBody(*def));
  if (!stored) return core::Fail(stored.error());
  return printChanged(s, *stored, "changed");
}

Exit Remove(const Session& s, const std::string& key, bool yes) {
  auto job = ResolveJob(s, key);
  if (!job) return core::Fail(job.error());
  std::string label = job->value("name", "") + " (" + job->value("id", "") + ")";
  if (!yes) {
    s.err << "delete job " << label << " and its run history? [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(s.in, answer)) answer.clear();
    answer = std::string(core::TrimSpace(answer));
    if (answer != "y" && answer != "Y" && answer != "yes") {
      return core::Fail(s.inIsTerminal ? "not deleted"
                                       : "not deleted: confirm with --yes when not on a terminal");
    }
  }
  auto done = s.daemon.CallJSON("DELETE", jobPath(*job));
  if (!done) return core::Fail(done.error());
  if (s.json) {
    s.PrintJSON(core::Json{{"deleted", job->value("id", "")}});
  } else {
    s.out << "deleted job " << label << "\n";
  }
  return 0;
}

Exit SetPaused(const Session& s, const std::string& key, bool paused) {
  auto job = ResolveJob(s, key);
  if (!job) return core::Fail(job.error());
  auto stored = s.daemon.CallJSON("POST", jobPath(*job, paused ? "/pause" : "/resume"));
  if (!stored) return core::Fail(stored.error());
  return printChanged(s, *stored, paused ? "paused" : "resumed");
}

Exit Cancel(const Session& s, const std::string& key) {
  auto job = ResolveJob(s, key);
  if (!job) return core::Fail(job.error());
  auto answer = s.daemon.CallJSON("POST", jobPath(*job, "/cancel-running"));
  if (!answer) return core::Fail(answer.error());
  if (s.json) {
    s.PrintJSON(*answer);
  } else {
    int64_t n = answer->value("cancelled_runs", int64_t{0});
    s.out << fmt::format("told {} running run{} of {} to stop\n", n, n == 1 ? "" : "s",
                         job->value("name", ""));
  }
  return 0;
}

Exit Next(const Session& s, const std::string& schedule, const std::string& zone, long count,
          const std::optional<std::string>& from) {
  ViewOptions view = s.View();
  core::Instant start = view.now;
  if (from) {
    auto t = core::ParseRowTime(*from);
    if (!t) return core::Fail(core::Wrap("--from", t.error()));
    start = *t;
  }
  if (count < 0) return core::Fail("-n must not be negative");
  auto zoneOf = core::LoadLocation(zone);
  if (!zoneOf) return core::Fail(zoneOf.error());
  auto next = scheduler::NextActivations(schedule, zone, start, count);
  if (!next) return core::Fail(next.error());
  if (s.json) {
    core::Json list = core::Json::array();
    for (core::Instant t : *next) list.push_back(core::FormatSeconds(t));
    s.PrintJSON(core::Json{{"schedule", schedule}, {"timezone", zone}, {"next", list}});
    return 0;
  }
  // On the local clock; the schedule's own clock beside it when that is another zone.
  bool otherZone = *zoneOf != view.zone;
  for (core::Instant t : *next) {
    s.out << LocalTime(t, view.zone);
    if (otherZone) s.out << "  (" << LocalTime(t, *zoneOf) << ")";
    s.out << "\n";
  }
  return 0;
}

}  // namespace lurvik::cli
