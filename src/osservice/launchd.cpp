#include "osservice/launchd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/filepath.h"
#include "core/fs.h"
#include "core/text.h"
#include "osservice/files.h"
#include "osservice/plist.h"
#include "osservice/program.h"

namespace lurvik::osservice {
namespace {

constexpr const char* kLaunchctl = "launchctl";

core::Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return core::Fail("$HOME is not defined");
  return std::string(home);
}

}  // namespace

std::string agentPlistPath(const std::string& home, const std::string& label) {
  return core::JoinPath({home, "Library", "LaunchAgents", label + ".plist"});
}

std::string absOrOriginal(const std::string& path) {
  if (core::IsAbsPath(path)) return core::CleanPath(path);
  std::string buf(256, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return path;
    buf.resize(buf.size() * 2);
  }
  return core::JoinPath({buf.c_str(), path});
}

core::Status installLaunchd(const config::Config& cfg, const ExecutablePathFunc& executablePath) {
  auto home = homeDir();
  if (!home) return core::Fail(home.error());
  const std::string plistPath = agentPlistPath(*home, cfg.ServiceLabel);
  // The LaunchAgents directory comes before the executable check on purpose: a refused install
  // may leave that (harmless) directory behind, but never an agent file.
  if (auto made = core::MakeDirs(core::DirName(plistPath), 0755); !made) return made;

  auto exe = executablePath();
  if (!exe) return core::Fail(exe.error());

  // launchd starts the agent in "/", so every path it is given must be absolute.
  const std::string dataDir = absOrOriginal(cfg.DataDir);
  const std::string dbPath = absOrOriginal(cfg.DBPath);
  const std::string uiDir = absOrOriginal(cfg.UIDistDir);

  AgentPlist plist;
  plist.label = cfg.ServiceLabel;
  plist.executable = *exe;
  // The worker count is left out on purpose: the agent always runs with the default.
  plist.environment = {
      {"LURVIK_ADDR", cfg.Addr},
      {"LURVIK_DATA_DIR", dataDir},
      {"LURVIK_DB_PATH", dbPath},
      {"LURVIK_UI_DIST", uiDir},
      {"LURVIK_SERVICE_NAME", cfg.ServiceName},
      {"LURVIK_SERVICE_LABEL", cfg.ServiceLabel},
  };
  plist.stdoutPath = core::JoinPath({dataDir, "service.log"});
  plist.stderrPath = core::JoinPath({dataDir, "service.err.log"});

  // launchd opens the log files itself and needs their directory; when it cannot be made here,
  // the agent still installs and launchd reports the missing logs.
  (void)core::MakeDirs(dataDir, 0755);

  if (auto written = WriteWholeFile(plistPath, RenderPlist(plist), 0644); !written) return written;

  // Unloading first makes a second install replace the running agent; it fails harmlessly when
  // nothing is loaded.
  (void)RunProgram(kLaunchctl, {"unload", plistPath}, nullptr);
  std::string output;
  if (auto loaded = RunProgram(kLaunchctl, {"load", plistPath}, &output); !loaded) {
    return core::Fail(
        core::Error(fmt::format("launchctl_load_failed: {} ({})", loaded.error().Message(),
                                core::TrimAsciiSpace(output)),
                    loaded.error()));
  }
  return {};
}

core::Status uninstallLaunchd(const config::Config& cfg) {
  auto home = homeDir();
  if (!home) return core::Fail(home.error());
  const std::string plistPath = agentPlistPath(*home, cfg.ServiceLabel);
  (void)RunProgram(kLaunchctl, {"unload", plistPath}, nullptr);
  return RemoveFileIfExists(plistPath);
}

}  // namespace lurvik::osservice
