#include "cli/session.h"

#include <fstream>
#include <ostream>
#include <sstream>

#include "core/tz.h"

namespace lurvik::cli {

ViewOptions Session::View() const {
  ViewOptions o;
  o.now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto zone = core::LoadLocation("Local");
  o.zone = zone ? *zone : date::locate_zone("UTC");
  o.colour = colour;
  return o;
}

void Session::PrintJSON(const core::Json& value) const {
  out << value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace)
      << "\n";
}

core::Result<core::Json> PickJob(const core::Json& jobs, std::string_view key) {
  std::vector<const core::Json*> named;
  for (const auto& job : jobs) {
    if (job.value("id", "") == key) return job;
    if (job.value("name", "") == key) named.push_back(&job);
  }
  if (named.empty()) return core::Fail(core::Errorf("no job named or identified as \"{}\"", key));
  if (named.size() == 1) return *named.front();
  std::string text = fmt::format(
      "job name \"{}\" is ambiguous; give one of the identifiers instead. Candidates:", key);
  for (const core::Json* job : named) {
    text += fmt::format("\n  {}  {}  {}", job->value("id", ""), job->value("schedule", ""),
                        job->value("timezone", ""));
  }
  return core::Fail(core::Error(text));
}

core::Result<core::Json> ListJobs(const Session& s) {
  auto doc = s.daemon.CallJSON("GET", "/jobs");
  if (!doc) return core::Fail(doc.error());
  if (!doc->is_object() || !(*doc)["jobs"].is_array()) {
    return core::Fail("the daemon's list of jobs has an unexpected shape");
  }
  return (*doc)["jobs"];
}

core::Result<core::Json> ResolveJob(const Session& s, std::string_view key) {
  auto jobs = ListJobs(s);
  if (!jobs) return core::Fail(jobs.error());
  return PickJob(*jobs, key);
}

core::Result<std::string> ReadInput(const Session& s, const std::string& path) {
  std::stringstream buf;
  if (path == "-") {
    buf << s.in.rdbuf();
    return buf.str();
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Fail(core::Errorf("cannot read {}", path));
  buf << f.rdbuf();
  return buf.str();
}

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace lurvik::cli
