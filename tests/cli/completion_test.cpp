#include "cli/completion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testutil/temp_dir.h"

namespace lurvik::cli {
namespace {

const std::vector<CommandSpec> kCommands{
    {"status", "the health report", {}, false},
    {"run", "run a job now", {"--wait", "--follow", "-f"}, true},
    {"runs", "a job's runs", {"--status", "--limit"}, true},
};
const std::vector<std::string> kGlobals{"--json", "--addr"};

// What bash completes for the words typed so far (the last one being completed), one per line,
// sorted.
std::string bashCompletes(const std::string& script, const std::string& words) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("completion.bash"), script);
  std::string cmd = "bash -c 'source " + dir.Join("completion.bash") + " && COMP_WORDS=(" + words +
                    ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && "
                    "_lurvik && printf \"%s\\n\" \"${COMPREPLY[@]}\" | sort' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(CompletionTest, BashCompletesCommandsAndEachCommandsFlags) {
  auto script = CompletionScript("bash", kCommands, kGlobals);
  ASSERT_TRUE(script) << script.error().Message();
  EXPECT_EQ(bashCompletes(*script, "lurvik ru"), "run\nruns\n");
  EXPECT_EQ(bashCompletes(*script, "lurvik --json st"), "status\n");
  EXPECT_EQ(bashCompletes(*script, "lurvik run myjob --f"), "--follow\n");
  EXPECT_EQ(bashCompletes(*script, "lurvik runs x --"), "--addr\n--json\n--limit\n--status\n");
}

TEST(CompletionTest, ZshScriptNamesEveryCommandAndOnlyTwoShellsExist) {
  auto script = CompletionScript("zsh", kCommands, kGlobals);
  ASSERT_TRUE(script) << script.error().Message();
  EXPECT_TRUE(script->starts_with("#compdef lurvik\n"));
  EXPECT_NE(script->find("'runs:a job'\\''s runs'"), std::string::npos) << *script;
  EXPECT_NE(script->find("runs) flags+=(--status --limit)"), std::string::npos) << *script;
  auto fish = CompletionScript("fish", kCommands, kGlobals);
  ASSERT_FALSE(fish);
  EXPECT_EQ(fish.error().Message(), "no completion for shell \"fish\"; there is bash and zsh");
}

}  // namespace
}  // namespace lurvik::cli
