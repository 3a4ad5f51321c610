#include "cli/kubernetes.h"

#include <map>

#include "core/text.h"

namespace lurvik::cli {

namespace {

// The longest CronJob name: the controller appends eleven characters to it for each Job.
constexpr size_t kMaxName = 52;

// A YAML scalar for any text: JSON's double-quoted form is also YAML's, escapes included.
std::string yamlText(std::string_view s) {
  return core::Json(std::string(s))
      .dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace);
}

// A flow sequence of quoted texts: ["/bin/sh", "-c", "echo hi"].
std::string flowList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += yamlText(items[i]);
  }
  return out + "]";
}

std::string text(const Definition& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : "";
}

// curl's arguments for an HTTP job's payload: fail on an error status as the daemon does, the
// method, every header and the body as they are.
std::vector<std::string> curlCommand(const Definition& payload) {
  std::vector<std::string> args{"curl", "--silent", "--show-error", "--fail"};
  std::string method = std::string(core::TrimSpace(text(payload, "method")));
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (method.empty()) method = "GET";
  args.insert(args.end(), {"--request", method});
  if (payload.is_object()) {
    if (auto h = payload.find("headers"); h != payload.end() && h->is_object()) {
      for (const auto& [name, value] : h->items()) {
        args.insert(
            args.end(),
            {"--header", name + ": " + (value.is_string() ? value.get<std::string>() : "")});
      }
    }
  }
  if (std::string body = text(payload, "body"); !body.empty()) {
    args.insert(args.end(), {"--data-binary", body});
  }
  args.push_back(std::string(core::TrimSpace(text(payload, "url"))));
  return args;
}

// The schedule and zone as a CronJob takes them: a zone prefix in the schedule moves to
// timeZone, which it overrides, and "Local" (the daemon machine's zone) has no counterpart, so
// the cluster's zone applies.
void splitZone(std::string schedule, std::string zone, std::string* outSchedule,
               std::string* outZone) {
  for (std::string_view prefix : {"CRON_TZ=", "TZ="}) {
    if (schedule.starts_with(prefix)) {
      size_t space = schedule.find(' ');
      if (space != std::string::npos) {
        zone = schedule.substr(prefix.size(), space - prefix.size());
        schedule = std::string(core::TrimSpace(schedule.substr(space + 1)));
      }
      break;
    }
  }
  *outSchedule = schedule;
  *outZone = zone == "Local" ? "" : zone;
}

}  // namespace

std::string ResourceName(std::string_view jobName) {
  std::string out;
  for (char ch : jobName) {
    char c = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  if (out.size() > kMaxName) out.resize(kMaxName);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "job" : out;
}

std::string CronJobManifests(const std::vector<Definition>& definitions,
                             const KubernetesOptions& options) {
  std::string out;
  std::map<std::string, int> used;
  for (const Definition& def : definitions) {
    std::string name = ResourceName(def["name"].get<std::string>());
    if (int n = ++used[name]; n > 1) {
      std::string suffix = "-" + std::to_string(n);
      name = name.substr(0, kMaxName - suffix.size());
      while (!name.empty() && name.back() == '-') name.pop_back();
      name += suffix;
    }
    std::string schedule, zone;
    splitZone(def["schedule"], def["timezone"], &schedule, &zone);
    const Definition& payload = def["payload"];
    bool http = def["type"] == "http";
    std::vector<std::string> command =
        http ? curlCommand(payload)
             : std::vector<std::string>{"/bin/sh", "-c", text(payload, "command")};

    out += "---\n";
    out += "apiVersion: batch/v1\n";
    out += "kind: CronJob\n";
    out += "metadata:\n";
    out += "  name: " + yamlText(name) + "\n";
    if (!options.nameSpace.empty()) out += "  namespace: " + yamlText(options.nameSpace) + "\n";
    out += "  annotations:\n";
    out += "    lurvik/job-name: " + yamlText(def["name"].get<std::string>()) + "\n";
    out += "spec:\n";
    out += "  schedule: " + yamlText(schedule) + "\n";
    if (!zone.empty()) {
      out += "  timeZone: " + yamlText(zone) + "\n";
    } else {
      out += "  # the job ran on the daemon machine's local clock; the cluster's zone applies\n";
    }
    out += std::string("  concurrencyPolicy: ") +
           (def["overlap_policy"] == "allow" ? "Allow" : "Forbid") + "\n";
    if (!def["enabled"].get<bool>()) out += "  suspend: true\n";
    out += "  jobTemplate:\n";
    out += "    spec:\n";
    out += fmt::format("      activeDeadlineSeconds: {}\n", def["timeout_sec"].get<int64_t>());
    out += fmt::format("      backoffLimit: {}\n", def["retry_max"].get<int64_t>());
    out += "      template:\n";
    out += "        spec:\n";
    out += "          restartPolicy: Never\n";
    out += "          containers:\n";
    out += "            - name: job\n";
    out += "              image: " + yamlText(http ? options.curlImage : options.image) + "\n";
    out += "              command: " + flowList(command) + "\n";
  }
  return out;
}

}  // namespace lurvik::cli
