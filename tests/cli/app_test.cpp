#include "cli/app.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testutil/http_test_server.h"

namespace lurvik::cli {
namespace {

struct Ran {
  int status;
  std::string out, err;
};

Ran run(std::vector<std::string> args) {
  args.insert(args.begin(), "lurvik");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  std::istringstream in;
  int status = Main(static_cast<int>(argv.size()), argv.data(), out, err, in, false, false);
  return Ran{status, out.str(), err.str()};
}

TEST(AppTest, HelpIsASuccessAndABadCommandLineExitsTwo) {
  Ran help = run({"help"});
  EXPECT_EQ(help.status, 0);
  for (const char* cmd :
       {"status", "jobs", "show", "add", "edit", "rm", "pause", "resume", "cancel", "run", "runs",
        "logs", "next", "export", "import", "completion"}) {
    EXPECT_NE(help.out.find("\n  " + std::string(cmd) + " "), std::string::npos) << cmd;
  }
  Ran runHelp = run({"run", "--help"});
  EXPECT_EQ(runHelp.status, 0);
  EXPECT_NE(runHelp.out.find("--follow"), std::string::npos) << runHelp.out;
  EXPECT_EQ(run({"help", "logs"}).status, 0);

  struct Case {
    std::vector<std::string> args;
  };
  for (const Case& c : std::vector<Case>{{{}},
                                         {{"frobnicate"}},
                                         {{"show"}},
                                         {{"runs", "j", "--limit", "many"}},
                                         {{"edit", "j", "--paused", "--enabled"}},
                                         {{"export", "--format", "yaml"}},
                                         {{"help", "nothing"}},
                                         {{"completion", "fish"}}}) {
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args) << r.out << r.err;
  }
}

TEST(AppTest, CompletionCoversEveryCommandAndItsFlags) {
  Ran bash = run({"completion", "bash"});
  ASSERT_EQ(bash.status, 0) << bash.err;
  EXPECT_NE(bash.out.find("    run) flags=\"$flags --help -h --wait --follow -f\" ;;"),
            std::string::npos)
      << bash.out;
  EXPECT_NE(bash.out.find("import) flags=\"$flags --help -h --dry-run --prune\""),
            std::string::npos);
  EXPECT_NE(bash.out.find("show|edit|rm|pause|resume|cancel|run|runs)"), std::string::npos);
  EXPECT_EQ(run({"completion", "zsh"}).status, 0);
}

TEST(AppTest, TheAddressComesFromTheFlagOverTheEnvironment) {
  testutil::RefusingPort refusing;
  std::string addr = refusing.URL("").substr(std::string("http://").size());
  Ran r = run({"--addr", addr, "status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "no daemon at " + addr +
                       ": connection refused, start it with scripts/run.sh or daemon\n");
  // The schedule preview needs no daemon.
  Ran next = run({"--addr", addr, "next", "0 12 * * *", "--tz", "UTC", "-n", "2", "--from",
                  "2026-01-01T00:00:00Z", "--json"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out,
            "{\n  \"next\": [\n    \"2026-01-01T12:00:00Z\",\n    \"2026-01-02T12:00:00Z\"\n  ],\n"
            "  \"schedule\": \"0 12 * * *\",\n  \"timezone\": \"UTC\"\n}\n");
}

}  // namespace
}  // namespace lurvik::cli
