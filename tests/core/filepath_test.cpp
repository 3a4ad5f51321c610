#include "core/filepath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lurvik::core {
namespace {

TEST(FilePathTest, CleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"var", "var"},
      {"data/", "data"},
      {"./var", "var"},
      {"a//b/./c/", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"../../x/..", "../.."},
      {"/..", "/"},
      {"data//x/../lurvik.db", "data/lurvik.db"},
      {"/../a/./b//", "/a/b"},
      {"/srv/sched/", "/srv/sched"},
      {"/a&b/c", "/a&b/c"},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "in=" << in;
}

TEST(FilePathTest, JoinPath) {
  EXPECT_EQ(JoinPath({"var", "lurvik.db"}), "var/lurvik.db");
  EXPECT_EQ(JoinPath({"data/", "lurvik.db"}), "data/lurvik.db");
  EXPECT_EQ(JoinPath({"/srv/sched/", "lurvik.db"}), "/srv/sched/lurvik.db");
  EXPECT_EQ(JoinPath({"/home/u/proj", "../var"}), "/home/u/var");
  EXPECT_EQ(JoinPath({"", "lurvik.db"}), "lurvik.db");
  EXPECT_EQ(JoinPath({"/", "a"}), "/a");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(FilePathTest, DirName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lurvik.db", "."},        {"/lurvik.db", "/"},
      {"var/lurvik.db", "var"},  {"/srv/sched/lurvik.db", "/srv/sched"},
      {"a//b/../c/x.db", "a/c"}, {"./x.db", "."},
      {"dir/", "dir"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DirName(in), want) << "in=" << in;
}

}  // namespace
}  // namespace lurvik::core
