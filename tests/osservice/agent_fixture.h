// A sandbox for installing the launchd agent on any machine: a temporary HOME, a project
// directory as the working directory, umask 022, and a fake "launchctl" first on PATH that
// appends its arguments to a log file. The fake fails "unload" always (as launchctl does when
// nothing is loaded) and fails "load" with some output while the file fail-load exists.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testutil/temp_dir.h"

namespace lurvik::osservice {

class AgentSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "PATH", "TMPDIR"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    savedUmask_ = umask(022);

    home_ = tmp_.Join("home");
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    const std::string proj = tmp_.Join("proj");
    ASSERT_EQ(mkdir(proj.c_str(), 0755), 0);
    ASSERT_EQ(chdir(proj.c_str()), 0);
    // The temporary directory may be reached through a symbolic link; expectations use the
    // working directory as the system reports it.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    proj_ = cwd;

    bin_ = tmp_.Join("bin");
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    callLog_ = tmp_.Join("launchctl.calls");
    failLoadFlag_ = tmp_.Join("fail-load");
    const std::string script = bin_ + "/launchctl";
    testutil::WriteFile(script,
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$*\" >> '" +
                            callLog_ +
                            "'\n"
                            "if [ \"$1\" = unload ]; then echo 'not loaded' >&2; exit 1; fi\n"
                            "if [ \"$1\" = load ] && [ -f '" +
                            failLoadFlag_ +
                            "' ]; then\n"
                            "  printf '  bad plist\\n'; echo 'on stderr' >&2; exit 3\n"
                            "fi\n"
                            "exit 0\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    unsetenv("TMPDIR");
  }

  void TearDown() override {
    EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
    umask(savedUmask_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  std::string AgentPath(const std::string& label = "com.lurvik.daemon") const {
    return home_ + "/Library/LaunchAgents/" + label + ".plist";
  }
  std::string Calls() const { return testutil::ReadFile(callLog_); }
  void FailLoad() const { testutil::WriteFile(failLoadFlag_, ""); }

  static bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  static int Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  testutil::TempDir tmp_;
  std::string home_;
  std::string proj_;
  std::string bin_;
  std::string callLog_;
  std::string failLoadFlag_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string savedCwd_;
  mode_t savedUmask_ = 022;
};

}  // namespace lurvik::osservice
