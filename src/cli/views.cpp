#include "cli/views.h"

#include <fmt/format.h>

#include "cli/table.h"

namespace lurvik::cli {

namespace {

std::string str(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string whenText(const core::Json& obj, const char* key, const ViewOptions& o) {
  return LocalTimeText(str(obj, key), o.zone);
}

// "success 5m ago", "running", or "-" for a job that never ran.
std::string lastRunText(const core::Json& job, const ViewOptions& o) {
  auto it = job.find("last_run");
  if (it == job.end() || !it->is_object()) return "-";
  std::string status = str(*it, "status");
  if (auto finished = ParseTime(str(*it, "finished_at"))) {
    return status + " " + Age(*finished, o.now);
  }
  return status;
}

std::string resultText(const core::Json& run) {
  std::string out;
  if (auto it = run.find("exit_code"); it != run.end() && it->is_number_integer()) {
    out = "exit " + std::to_string(it->get<int64_t>());
  }
  if (std::string err = str(run, "error_msg"); !err.empty()) {
    out += (out.empty() ? "" : ", ") + err;
  }
  return out;
}

std::string durationText(const core::Json& run) {
  auto it = run.find("duration_ms");
  return it != run.end() && it->is_number_integer() ? Duration(it->get<int64_t>()) : "";
}

}  // namespace

std::string JobsTable(const core::Json& jobs, const ViewOptions& o) {
  std::vector<std::vector<Cell>> rows;
  for (const auto& job : jobs) {
    bool enabled = job.value("enabled", false);
    std::string next = "-";
    if (auto t = ParseTime(str(job, "next_run_at"))) next = LocalTime(*t, o.zone);
    std::string last = lastRunText(job, o);
    std::string lastStatus = job.contains("last_run") && job["last_run"].is_object()
                                 ? str(job["last_run"], "status")
                                 : "";
    rows.push_back({Cell{str(job, "name")}, Cell{str(job, "schedule")}, Cell{str(job, "timezone")},
                    Cell{next},
                    Cell{last, lastStatus.empty() ? Colour::None : StatusColour(lastStatus)},
                    Cell{enabled ? "enabled" : "paused", enabled ? Colour::None : Colour::Yellow}});
  }
  if (rows.empty()) return "no jobs\n";
  return RenderTable({"name", "schedule", "zone", "next run", "last run", "state"}, rows, o.colour);
}

std::string JobDetails(const core::Json& job, const ViewOptions& o) {
  std::vector<std::pair<std::string, std::string>> lines{
      {"name", str(job, "name")},
      {"id", str(job, "id")},
      {"type", str(job, "type")},
      {"schedule", str(job, "schedule")},
      {"zone", str(job, "timezone")},
      {"state", job.value("enabled", false) ? "enabled" : "paused"},
      {"next run", "-"},
      {"last run", lastRunText(job, o)},
      {"time-out", std::to_string(job.value("timeout_sec", int64_t{0})) + "s"},
      {"retries", fmt::format("{} (back-off {}s)", job.value("retry_max", int64_t{0}),
                              job.value("retry_backoff_sec", int64_t{0}))},
      {"overlap", str(job, "overlap_policy")},
      {"created", whenText(job, "created_at", o)},
      {"updated", whenText(job, "updated_at", o)},
  };
  if (auto t = ParseTime(str(job, "next_run_at"))) {
    lines[6].second = LocalTime(*t, o.zone) + " (" + Age(*t, o.now) + ")";
  }
  if (auto it = job.find("last_run"); it != job.end() && it->is_object()) {
    lines[7].second += " (" + str(*it, "id") + ")";
  }
  std::string out;
  for (const auto& [label, value] : lines) out += fmt::format("{:<10}{}\n", label + ":", value);
  std::string payloadText = str(job, "payload_json");
  auto payload = core::OrderedJson::parse(payloadText, nullptr, /*allow_exceptions=*/false);
  out += "payload:\n";
  std::string pretty =
      payload.is_discarded()
          ? payloadText
          : payload.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  size_t start = 0;
  while (start <= pretty.size()) {
    size_t end = pretty.find('\n', start);
    if (end == std::string::npos) end = pretty.size();
    out += "  " + pretty.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

std::string RunsTable(const core::Json& runs, const ViewOptions& o) {
  std::vector<std::vector<Cell>> rows;
  for (const auto& run : runs) {
    std::string status = str(run, "status");
    rows.push_back({Cell{str(run, "id")}, Cell{status, StatusColour(status)},
                    Cell{std::to_string(run.value("attempt", int64_t{0}))},
                    Cell{whenText(run, "scheduled_at", o)}, Cell{whenText(run, "started_at", o)},
                    Cell{durationText(run)}, Cell{resultText(run)}});
  }
  if (rows.empty()) return "no runs\n";
  return RenderTable({"run", "status", "attempt", "scheduled", "started", "duration", "result"},
                     rows, o.colour);
}

std::string RunLine(const core::Json& run, const ViewOptions& o) {
  std::string status = str(run, "status");
  std::string line = str(run, "id") + " " + Paint(status, StatusColour(status), o.colour);
  if (std::string d = durationText(run); !d.empty()) line += " in " + d;
  if (std::string r = resultText(run); !r.empty()) line += " (" + r + ")";
  return line + "\n";
}

std::string HealthText(const core::Json& health, std::string_view addr, const ViewOptions& o) {
  std::string status = str(health, "status");
  std::string out =
      fmt::format("daemon at {}: {} ({})\n", addr,
                  Paint(status, status == "ok" ? Colour::Green : Colour::Red, o.colour),
                  str(health, "version"));
  if (auto started = ParseTime(str(health, "started_at"))) {
    out += fmt::format("started     {} ({})\n", LocalTime(*started, o.zone), Age(*started, o.now));
  }
  auto running = [&](const char* block) -> std::string {
    auto it = health.find(block);
    if (it == health.end() || !it->is_object()) return "";
    bool on = it->value("running", false);
    return Paint(on ? "running" : "stopped", on ? Colour::Green : Colour::Red, o.colour);
  };
  if (auto db = health.find("db"); db != health.end() && db->is_object()) {
    std::string s = str(*db, "status");
    out += "database    " + Paint(s, s == "ok" ? Colour::Green : Colour::Red, o.colour) + "\n";
  }
  if (std::string s = running("scheduler"); !s.empty()) {
    out += fmt::format("scheduler   {} ({} jobs registered)\n", s,
                       health["scheduler"].value("registered_jobs", int64_t{0}));
  }
  if (std::string s = running("runner"); !s.empty()) out += "runner      " + s + "\n";
  if (std::string s = running("maintenance"); !s.empty()) out += "maintenance " + s + "\n";
  return out;
}

int RunExitStatus(std::string_view status) {
  if (status == "success") return 0;
  if (status == "cancelled" || status == "skipped_overlap") return 2;
  return 1;
}

}  // namespace lurvik::cli
