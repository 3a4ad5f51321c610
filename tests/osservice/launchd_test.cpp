/*
 * Tests installLaunchd and uninstallLaunchd inside AgentSandbox, along with the helpers that find
 * the executable and the temporary directory. An install resolves and cleans the configured paths
 * against the working directory, then XML-escapes them into a plist under
 * $HOME/Library/LaunchAgents. It then calls launchctl unload followed by load, and the unload's
 * failure is ignored. The executable path comes from an ExecutablePathFunc, so tests can fix it or
 * make it fail. Uninstall unloads the agent and removes the file, and it succeeds when nothing is
 * installed.
 */
#include "osservice/launchd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent_fixture.h"
#include "core/filepath.h"
#include "testutil/temp_dir.h"

namespace lurvik::osservice {
namespace {

using testutil::ReadFile;

// Each search resumes after the inserted text, so a replacement that contains from is never
// searched again. For example, ReplaceAll("PROJ/var", "PROJ", "/p") gives "/p/var".
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

ExecutablePathFunc FixedExecutable(std::string path) {
  // The path is captured by value and returned as a success on every call.
  return [path] { return core::Result<std::string>(path); };
}

class LaunchdTest : public AgentSandbox {};

TEST_F(LaunchdTest, InstallWritesTheAgentFileAndReloadsIt) {
  ASSERT_EQ(core::ErrorText(installLaunchd(config::Config{}, FixedExecutable("/opt/l/daemon"))),
            "");

  // PROJ stands for the sandbox working directory, because the default relative paths resolve
  // against it.
  const std::string want = ReplaceAll(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
  <dict>
    <key>Label</key>
    <string>com.lurvik.daemon</string>
    <key>ProgramArguments</key>
    <array>
      <string>/opt/l/daemon</string>
    </array>
    <key>EnvironmentVariables</key>
    <dict>
      <key>LURVIK_ADDR</key><string>127.0.0.1:9480</string>
      <key>LURVIK_DATA_DIR</key><string>PROJ/var</string>
      <key>LURVIK_DB_PATH</key><string>PROJ/var/lurvik.db</string>
      <key>LURVIK_UI_DIST</key><string>PROJ/ui/dist</string>
      <key>LURVIK_SERVICE_NAME</key><string>lurvik-daemon</string>
      <key>LURVIK_SERVICE_LABEL</key><string>com.lurvik.daemon</string>
    </dict>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <true/>
    <key>StandardOutPath</key>
    <string>PROJ/var/service.log</string>
    <key>StandardErrorPath</key>
    <string>PROJ/var/service.err.log</string>
  </dict>
</plist>
)",
                                      "PROJ", proj_);
  EXPECT_EQ(ReadFile(AgentPath()), want);
  EXPECT_EQ(Mode(AgentPath()), 0644);
  EXPECT_EQ(Mode(home_ + "/Library/LaunchAgents"), 0755);
  EXPECT_EQ(Mode(proj_ + "/var"), 0755);
  // The fake's unload always fails, yet the install goes on to load.
  EXPECT_EQ(Calls(), "unload " + AgentPath() + "\nload " + AgentPath() + "\n");
}

// "./d&x/" becomes proj_/d&x, "//srv//db/../lurvik.db" becomes /srv/lurvik.db, and "../web"
// resolves against the parent of proj_. &, < and > are escaped, but quotes are kept. The file name
// uses the label unescaped.
TEST_F(LaunchdTest, ValuesAreAbsoluteCleanedAndEscaped) {
  config::Config cfg;
  cfg.Addr = "<host>&:1";
  cfg.DataDir = "./d&x/";
  cfg.DBPath = "//srv//db/../lurvik.db";
  cfg.UIDistDir = "../web";
  cfg.ServiceName = "n\"'";
  cfg.ServiceLabel = "org.a&b";
  cfg.RunnerConcurrency = 9;
  ASSERT_EQ(core::ErrorText(installLaunchd(cfg, FixedExecutable("/x<y>/daemon"))), "");

  const std::string text = ReadFile(AgentPath("org.a&b"));
  // parent is proj_ with its last path element dropped.
  const std::string parent = proj_.substr(0, proj_.rfind('/'));
  const std::vector<std::string> lines = {
      "    <string>org.a&amp;b</string>\n",
      "      <string>/x&lt;y&gt;/daemon</string>\n",
      "      <key>LURVIK_ADDR</key><string>&lt;host&gt;&amp;:1</string>\n",
      "      <key>LURVIK_DATA_DIR</key><string>" + proj_ + "/d&amp;x</string>\n",
      "      <key>LURVIK_DB_PATH</key><string>/srv/lurvik.db</string>\n",
      "      <key>LURVIK_UI_DIST</key><string>" + parent + "/web</string>\n",
      "      <key>LURVIK_SERVICE_NAME</key><string>n\"'</string>\n",
      "      <key>LURVIK_SERVICE_LABEL</key><string>org.a&amp;b</string>\n",
      "    <string>" + proj_ + "/d&amp;x/service.log</string>\n",
      "    <string>" + proj_ + "/d&amp;x/service.err.log</string>\n",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
  // RunnerConcurrency is not written into the plist, and no WorkingDirectory key is written
  // either.
  EXPECT_EQ(text.find("CONCURRENCY"), std::string::npos);
  EXPECT_EQ(text.find("WorkingDirectory"), std::string::npos);
  EXPECT_TRUE(Exists(proj_ + "/d&x"));
}

// The second install overwrites the file and repeats the unload and load pair.
TEST_F(LaunchdTest, InstallingTwiceKeepsTheSecondConfiguration) {
  config::Config cfg;
  cfg.Addr = "127.0.0.1:1";
  ASSERT_EQ(core::ErrorText(installLaunchd(cfg, FixedExecutable("/opt/l/daemon"))), "");
  cfg.Addr = "127.0.0.1:2";
  ASSERT_EQ(core::ErrorText(installLaunchd(cfg, FixedExecutable("/opt/l/daemon"))), "");

  const std::string text = ReadFile(AgentPath());
  EXPECT_EQ(text.find("127.0.0.1:1"), std::string::npos);
  EXPECT_NE(text.find("<string>127.0.0.1:2</string>"), std::string::npos);
  const std::string once = "unload " + AgentPath() + "\nload " + AgentPath() + "\n";
  EXPECT_EQ(Calls(), once + once);
}

TEST_F(LaunchdTest, FailedLoadReportsStatusAndTrimmedOutputAndKeepsTheFile) {
  FailLoad();
  auto st = installLaunchd(config::Config{}, FixedExecutable("/opt/l/daemon"));
  // The output is trimmed: the leading spaces of "  bad plist" are gone, and stdout is joined to
  // stderr by a newline.
  EXPECT_EQ(core::ErrorText(st), "launchctl_load_failed: exit status 3 (bad plist\non stderr)");
  EXPECT_TRUE(Exists(AgentPath()));
}

TEST_F(LaunchdTest, MissingLaunchctlFailsTheLoad) {
  // PATH now names only the home directory, so launchctl cannot be found. The unload failure is
  // ignored, and the load reports the error with empty output, "()".
  setenv("PATH", tmp_.Join("home").c_str(), 1);
  auto st = installLaunchd(config::Config{}, FixedExecutable("/opt/l/daemon"));
  EXPECT_EQ(core::ErrorText(st),
            "launchctl_load_failed: exec: \"launchctl\": executable file not found in $PATH ()");
  EXPECT_TRUE(Exists(AgentPath()));
}

// Both an empty HOME and an unset HOME are refused before any directory is made or any launchctl
// call is made.
TEST_F(LaunchdTest, EmptyOrUnsetHomeIsRefusedBeforeAnythingHappens) {
  for (bool unset : {false, true}) {
    if (unset) {
      unsetenv("HOME");
    } else {
      setenv("HOME", "", 1);
    }
    EXPECT_EQ(core::ErrorText(installLaunchd(config::Config{}, FixedExecutable("/d"))),
              "$HOME is not defined");
    EXPECT_EQ(core::ErrorText(uninstallLaunchd(config::Config{})), "$HOME is not defined");
  }
  EXPECT_FALSE(Exists(proj_ + "/var"));
  EXPECT_EQ(Calls(), "");
}

// The LaunchAgents directory is made before the executable is resolved, so the scratch-build
// refusal leaves only that directory behind.
TEST_F(LaunchdTest, RefusedScratchBuildLeavesOnlyTheLaunchAgentsDirectory) {
  ExecutablePathFunc scratch = [] {
    return executablePathFrom("/tmp/b/CMakeFiles/CMakeScratch/TryCompile-x/daemon", "/", "/tmp");
  };
  auto st = installLaunchd(config::Config{}, scratch);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrScratchBuild()));
  EXPECT_TRUE(Exists(home_ + "/Library/LaunchAgents"));
  EXPECT_FALSE(Exists(AgentPath()));
  EXPECT_FALSE(Exists(proj_ + "/var"));
  EXPECT_EQ(Calls(), "");
}

TEST_F(LaunchdTest, FileSystemFailures) {
  // The LaunchAgents directory cannot be made under a file.
  testutil::WriteFile(home_ + "/Library", "");
  EXPECT_EQ(core::ErrorText(installLaunchd(config::Config{}, FixedExecutable("/d"))),
            "mkdir " + home_ + "/Library: not a directory");
  ASSERT_EQ(unlink((home_ + "/Library").c_str()), 0);

  // The agent file cannot be written over a directory.
  ASSERT_EQ(mkdir((home_ + "/Library").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((home_ + "/Library/LaunchAgents").c_str(), 0755), 0);
  // The "keep" entry makes the directory at the agent path non-empty, so removing that path fails
  // too.
  ASSERT_EQ(mkdir(AgentPath().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((AgentPath() + "/keep").c_str(), 0755), 0);
  EXPECT_EQ(core::ErrorText(installLaunchd(config::Config{}, FixedExecutable("/d"))),
            "open " + AgentPath() + ": is a directory");
  EXPECT_EQ(Calls(), "");

  // Nor deleted when it is one: only a missing file counts as uninstalled.
  auto st = uninstallLaunchd(config::Config{});
  // Only the prefix is checked, since the rest is the system's error text.
  EXPECT_TRUE(core::ErrorText(st).starts_with("remove " + AgentPath() + ": "))
      << st.error().Message();
}

// Making the data directory fails under the "blocker" file, but the install still succeeds. The
// plist still names the log under that path.
TEST_F(LaunchdTest, DataDirectoryThatCannotBeMadeDoesNotStopTheInstall) {
  testutil::WriteFile(proj_ + "/blocker", "");
  config::Config cfg;
  cfg.DataDir = "blocker/var";
  EXPECT_EQ(core::ErrorText(installLaunchd(cfg, FixedExecutable("/d"))), "");
  EXPECT_NE(ReadFile(AgentPath()).find(proj_ + "/blocker/var/service.log"), std::string::npos);
}

TEST_F(LaunchdTest, UninstallUnloadsAndRemovesAndToleratesNothingInstalled) {
  ASSERT_EQ(core::ErrorText(installLaunchd(config::Config{}, FixedExecutable("/d"))), "");
  const std::string installCalls = Calls();
  ASSERT_EQ(core::ErrorText(uninstallLaunchd(config::Config{})), "");
  EXPECT_FALSE(Exists(AgentPath()));
  EXPECT_TRUE(Exists(proj_ + "/var"));
  // Uninstall makes exactly one launchctl call, an unload, and it leaves the data directory in
  // place.
  EXPECT_EQ(Calls(), installCalls + "unload " + AgentPath() + "\n");

  EXPECT_EQ(core::ErrorText(uninstallLaunchd(config::Config{})), "");
  // launchctl missing altogether does not matter either.
  setenv("PATH", home_.c_str(), 1);
  EXPECT_EQ(core::ErrorText(uninstallLaunchd(config::Config{})), "");
}

// The reported path is cleaned, and a relative path is resolved against start. An empty reported
// path or an empty start fails. Builds under CMakeScratch or CMakeTmp are refused only when they
// lie under tmp, and a trailing slash on tmp still matches. ".." is cleaned away before the check,
// so the last case is accepted.
TEST(ExecutablePathTest, FromReportedPath) {
  struct Case {
    std::string reported, start, tmp, want;
  };
  const std::vector<Case> cases = {
      {"/usr//local/bin/./daemon", "/w", "/tmp", "/usr/local/bin/daemon"},
      {"./build/daemon", "/home/u/proj", "/tmp", "/home/u/proj/build/daemon"},
      {"build/../bin/daemon", "/home/u/proj/", "/tmp", "/home/u/proj/bin/daemon"},
      {"../daemon", "/home/u/proj", "/tmp", "/home/u/daemon"},
      // Our own build trees are real builds, also under the temporary directory.
      {"/tmp/work/build-test/daemon", "/", "/tmp", "/tmp/work/build-test/daemon"},
      // A scratch directory outside the temporary directory is not a throwaway build.
      {"/home/u/b/CMakeFiles/CMakeScratch/TryCompile-1/daemon", "/", "/tmp",
       "/home/u/b/CMakeFiles/CMakeScratch/TryCompile-1/daemon"},
      {"/tmp/b/CMakeFiles/CMakeScratch/TryCompile-1/daemon", "/", "/var/tmp",
       "/tmp/b/CMakeFiles/CMakeScratch/TryCompile-1/daemon"},
      {"", "/w", "/tmp", "cannot find executable path"},
      {"daemon", "", "/tmp", "cannot find executable path"},
      {"/tmp/b/CMakeFiles/CMakeScratch/TryCompile-1/daemon", "/", "/tmp",
       "service_install_requires_built_executable"},
      {"./CMakeFiles/CMakeTmp/cmTC_1", "/var/folders/ab/T/x", "/var/folders/ab/T/",
       "service_install_requires_built_executable"},
      {"/tmp/b/CMakeFiles/CMakeScratch/../../daemon", "/", "/tmp", "/tmp/b/daemon"},
  };
  for (const auto& c : cases) {
    auto got = executablePathFrom(c.reported, c.start, c.tmp);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.reported;
  }
  EXPECT_TRUE(executablePathFrom("", "/", "/tmp").error().Is(ErrNoExecutablePath()));
}

// The running binary is test_osservice, and it must resolve to a clean, absolute and executable
// path.
TEST(ExecutablePathTest, TheRunningExecutable) {
  auto path = serviceExecutablePath();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, core::CleanPath(*path));
  EXPECT_TRUE(core::IsAbsPath(*path));
  EXPECT_TRUE(path->ends_with("/test_osservice")) << *path;
  EXPECT_EQ(access(path->c_str(), X_OK), 0);
}

// This plain TEST has no sandbox, so it saves and restores TMPDIR itself. A set TMPDIR is returned
// as it is, trailing slash included, and an empty or unset TMPDIR gives "/tmp".
TEST(ExecutablePathTest, TemporaryDirectoryFromTmpdir) {
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TMPDIR", "/var/folders/x/T/", 1);
  EXPECT_EQ(temporaryDirectory(), "/var/folders/x/T/");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(temporaryDirectory(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(temporaryDirectory(), "/tmp");
  if (saved) setenv("TMPDIR", saved->c_str(), 1);
}

}  // namespace
}  // namespace lurvik::osservice
