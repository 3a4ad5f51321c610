/*
 * Tests runCommand, which accepts only "service install" or "service uninstall" and turns them
 * into the launchd install or uninstall. It runs inside AgentSandbox, so installs write under the
 * sandbox HOME and call the fake launchctl. A rejected command returns an error that quotes the
 * offending word with escapes, and it logs nothing. A successful action logs one INFO line
 * carrying the service name and label. Errors from the launchd layer come back with their text
 * unchanged.
 */
#include "osservice/command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "osservice/executable_path.h"
#include "testutil/temp_dir.h"

namespace lurvik::osservice {
namespace {

class RunCommandTest : public AgentSandbox {
 protected:
  // The span points into args, which stays alive for the length of the call.
  core::Status Run(std::vector<std::string> args) {
    return runCommand(cfg_, logger_, std::span<const std::string>(args));
  }

  config::Config cfg_;
  std::string logged_;
  // Lines reach the logger one at a time and are appended as they are. The parsing below splits
  // them on '\n'.
  core::Logger logger_{[this](std::string_view line) { logged_ += line; }};
};

TEST_F(RunCommandTest, RejectedWords) {
  // Words match case-sensitively and by position. A word in the wrong place, or no words at all,
  // is rejected. Quotes, backslashes and newlines in the echoed word come back escaped.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"service"}, "usage: daemon service <install|uninstall>"},
      {{"service", "start"}, "unsupported service command \"start\""},
      {{"service", "Install"}, "unsupported service command \"Install\""},
      {{"service", ""}, "unsupported service command \"\""},
      {{"service", "in\"st\\all\n"}, "unsupported service command \"in\\\"st\\\\all\\n\""},
      {{"--help"}, "unsupported command \"--help\""},
      {{"Service", "install"}, "unsupported command \"Service\""},
      {{"install", "service"}, "unsupported command \"install\""},
      {{""}, "unsupported command \"\""},
      {{}, "unsupported command \"\""},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(core::ErrorText(Run(args)), want) << want;
  }
  // Nothing is logged or run for a rejected command; the entry point logs the failure.
  EXPECT_EQ(logged_, "");
  EXPECT_EQ(Calls(), "");
}

TEST_F(RunCommandTest, InstallThenUninstallLogsEachAndIgnoresExtraWords) {
  cfg_.ServiceName = "svc";
  cfg_.ServiceLabel = "org.example.svc";
  // The third word, "now", is ignored, just as "--force" is ignored below.
  ASSERT_EQ(core::ErrorText(Run({"service", "install", "now"})), "");
  const std::string plist = testutil::ReadFile(AgentPath("org.example.svc"));
  // The plist names the running test binary, as serviceExecutablePath resolves it.
  auto exe = serviceExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_NE(plist.find("<string>" + *exe + "</string>"), std::string::npos) << plist;

  ASSERT_EQ(core::ErrorText(Run({"service", "uninstall", "--force"})), "");
  EXPECT_FALSE(Exists(AgentPath("org.example.svc")));

  std::vector<nlohmann::ordered_json> lines;
  for (std::size_t pos = 0, nl; (nl = logged_.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto line = nlohmann::ordered_json::parse(logged_.substr(pos, nl - pos));
    // "time" changes from run to run, so it is removed before comparing.
    line.erase("time");
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << logged_;
  // ordered_json keeps keys in their logged order, so dump() also checks the field order.
  EXPECT_EQ(lines[0].dump(), R"({"level":"INFO","msg":"service installed","service_name":"svc",)"
                             R"("service_label":"org.example.svc"})");
  EXPECT_EQ(lines[1].dump(), R"({"level":"INFO","msg":"service uninstalled","service_name":"svc",)"
                             R"("service_label":"org.example.svc"})");
}

TEST_F(RunCommandTest, ServiceErrorsComeBackUnchangedAndUnlogged) {
  // While the flag file exists, the fake's load exits with status 3 and prints output.
  FailLoad();
  EXPECT_EQ(core::ErrorText(Run({"service", "install"})),
            "launchctl_load_failed: exit status 3 (bad plist\non stderr)");
  // An empty HOME stops uninstall with the same text that the launchd layer returns.
  setenv("HOME", "", 1);
  EXPECT_EQ(core::ErrorText(Run({"service", "uninstall"})), "$HOME is not defined");
  EXPECT_EQ(logged_, "");
}

}  // namespace
}  // namespace lurvik::osservice
