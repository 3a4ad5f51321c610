#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lurvik::config {
namespace {

const std::vector<std::string> kVars = {
    "LURVIK_ADDR",         "LURVIK_DATA_DIR",      "LURVIK_DB_PATH",           "LURVIK_UI_DIST",
    "LURVIK_SERVICE_NAME", "LURVIK_SERVICE_LABEL", "LURVIK_RUNNER_CONCURRENCY"};

// Sets exactly the given LURVIK_* variables (every other one unset) and restores the previous
// environment when it goes away.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& name : kVars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name.c_str());
    }
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string Describe(const Config& c) {
  return "addr=" + c.Addr + " data=" + c.DataDir + " db=" + c.DBPath + " ui=" + c.UIDistDir +
         " name=" + c.ServiceName + " label=" + c.ServiceLabel +
         " workers=" + std::to_string(c.RunnerConcurrency);
}

const std::string kDefaults =
    "addr=127.0.0.1:9480 data=var db=var/lurvik.db ui=ui/dist name=lurvik-daemon "
    "label=com.lurvik.daemon workers=4";

TEST(FromEnvTest, Table) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  auto withWorkers = [](const std::string& n) {
    return "addr=127.0.0.1:9480 data=var db=var/lurvik.db ui=ui/dist name=lurvik-daemon "
           "label=com.lurvik.daemon workers=" +
           n;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, kDefaults},
      {"every string empty",
       {{"LURVIK_ADDR", ""},
        {"LURVIK_DATA_DIR", ""},
        {"LURVIK_DB_PATH", ""},
        {"LURVIK_UI_DIST", ""},
        {"LURVIK_SERVICE_NAME", ""},
        {"LURVIK_SERVICE_LABEL", ""},
        {"LURVIK_RUNNER_CONCURRENCY", ""}},
       kDefaults},
      {"every value set",
       {{"LURVIK_ADDR", "0.0.0.0:1"},
        {"LURVIK_DATA_DIR", "d"},
        {"LURVIK_DB_PATH", "x.db"},
        {"LURVIK_UI_DIST", "web"},
        {"LURVIK_SERVICE_NAME", "n"},
        {"LURVIK_SERVICE_LABEL", "l"},
        {"LURVIK_RUNNER_CONCURRENCY", "2"}},
       "addr=0.0.0.0:1 data=d db=x.db ui=web name=n label=l workers=2"},
      {"values kept unchanged, blanks and all",
       {{"LURVIK_ADDR", " :80 "}, {"LURVIK_UI_DIST", "./ui//dist/"}},
       "addr= :80  data=var db=var/lurvik.db ui=./ui//dist/ name=lurvik-daemon "
       "label=com.lurvik.daemon workers=4"},
      {"data dir with trailing slash",
       {{"LURVIK_DATA_DIR", "/srv/sched/"}},
       "addr=127.0.0.1:9480 data=/srv/sched/ db=/srv/sched/lurvik.db ui=ui/dist "
       "name=lurvik-daemon label=com.lurvik.daemon workers=4"},
      {"data dir cleaned only inside the default db path",
       {{"LURVIK_DATA_DIR", "./a/../data/"}},
       "addr=127.0.0.1:9480 data=./a/../data/ db=data/lurvik.db ui=ui/dist "
       "name=lurvik-daemon label=com.lurvik.daemon workers=4"},
      {"db path overrides data dir",
       {{"LURVIK_DATA_DIR", "/srv/sched/"}, {"LURVIK_DB_PATH", "/tmp/x.db"}},
       "addr=127.0.0.1:9480 data=/srv/sched/ db=/tmp/x.db ui=ui/dist name=lurvik-daemon "
       "label=com.lurvik.daemon workers=4"},
      {"db path used unchanged",
       {{"LURVIK_DB_PATH", "a//b/../c.db"}},
       "addr=127.0.0.1:9480 data=var db=a//b/../c.db ui=ui/dist name=lurvik-daemon "
       "label=com.lurvik.daemon workers=4"},
      {"workers 0", {{"LURVIK_RUNNER_CONCURRENCY", "0"}}, withWorkers("4")},
      {"workers -0", {{"LURVIK_RUNNER_CONCURRENCY", "-0"}}, withWorkers("4")},
      {"workers -2", {{"LURVIK_RUNNER_CONCURRENCY", "-2"}}, withWorkers("4")},
      {"workers abc", {{"LURVIK_RUNNER_CONCURRENCY", "abc"}}, withWorkers("4")},
      {"workers 8.0", {{"LURVIK_RUNNER_CONCURRENCY", "8.0"}}, withWorkers("4")},
      {"workers leading blank", {{"LURVIK_RUNNER_CONCURRENCY", " 8"}}, withWorkers("4")},
      {"workers trailing blank", {{"LURVIK_RUNNER_CONCURRENCY", "8 "}}, withWorkers("4")},
      {"workers hex", {{"LURVIK_RUNNER_CONCURRENCY", "0x10"}}, withWorkers("4")},
      {"workers underscore", {{"LURVIK_RUNNER_CONCURRENCY", "1_0"}}, withWorkers("4")},
      {"workers sign only", {{"LURVIK_RUNNER_CONCURRENCY", "+"}}, withWorkers("4")},
      {"workers double sign", {{"LURVIK_RUNNER_CONCURRENCY", "+-8"}}, withWorkers("4")},
      {"workers over int64",
       {{"LURVIK_RUNNER_CONCURRENCY", "9223372036854775808"}},
       withWorkers("4")},
      {"workers +8", {{"LURVIK_RUNNER_CONCURRENCY", "+8"}}, withWorkers("8")},
      {"workers 08", {{"LURVIK_RUNNER_CONCURRENCY", "08"}}, withWorkers("8")},
      {"workers 100", {{"LURVIK_RUNNER_CONCURRENCY", "100"}}, withWorkers("100")},
      {"workers int64 max",
       {{"LURVIK_RUNNER_CONCURRENCY", "9223372036854775807"}},
       withWorkers("9223372036854775807")},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(Describe(FromEnv()), c.want) << c.name;
  }
}

TEST(GetEnvTest, FallbackOnlyWhenUnsetOrEmpty) {
  ScopedEnv env({{"LURVIK_ADDR", "0"}, {"LURVIK_DATA_DIR", ""}});
  EXPECT_EQ(getEnv("LURVIK_ADDR", "fb"), "0");
  EXPECT_EQ(getEnv("LURVIK_DATA_DIR", "fb"), "fb");
  EXPECT_EQ(getEnv("LURVIK_DB_PATH", "fb"), "fb");
  // getEnvInt itself keeps zero and negatives; only FromEnv replaces them.
  setenv("LURVIK_RUNNER_CONCURRENCY", "-7", 1);
  EXPECT_EQ(getEnvInt("LURVIK_RUNNER_CONCURRENCY", 4), -7);
  setenv("LURVIK_RUNNER_CONCURRENCY", "-9223372036854775808", 1);
  EXPECT_EQ(getEnvInt("LURVIK_RUNNER_CONCURRENCY", 4), INT64_MIN);
}

// FromEnv keeps a large count as read; assembly then refuses what the machine cannot honour.
TEST(ValidateTest, RefusesWorkerCountsAboveTheCeiling) {
  Config cfg;
  for (int64_t n : {int64_t{1}, maxRunnerConcurrency}) {
    cfg.RunnerConcurrency = n;
    EXPECT_TRUE(Validate(cfg).has_value()) << n;
  }
  for (int64_t n : {maxRunnerConcurrency + 1, INT64_MAX}) {
    cfg.RunnerConcurrency = n;
    auto st = Validate(cfg);
    ASSERT_FALSE(st.has_value()) << n;
    EXPECT_EQ(st.error().Message(),
              "LURVIK_RUNNER_CONCURRENCY " + std::to_string(n) + " is above the maximum of 1024");
  }
}

}  // namespace
}  // namespace lurvik::config
