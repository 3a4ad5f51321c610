#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testutil/temp_dir.h"

namespace lurvik::core {
namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(MakeDirsTest, CreatesMissingParentsAndAcceptsExistingDirectories) {
  testutil::TempDir dir;
  for (std::string path : {dir.Join("a/b/c"), dir.Join("a/b/c"), dir.Join("a//d/"),
                           dir.Join("a/./e/../f"), dir.path()}) {
    auto st = MakeDirs(path, 0755);
    ASSERT_TRUE(st) << path << ": " << st.error().Message();
  }
  EXPECT_TRUE(IsDir(dir.Join("a/b/c")));
  EXPECT_TRUE(IsDir(dir.Join("a/d")));
  EXPECT_TRUE(IsDir(dir.Join("a/f")));
}

TEST(MakeDirsTest, AppliesTheModeToEveryCreatedDirectory) {
  testutil::TempDir dir;
  mode_t old = ::umask(0);
  auto st = MakeDirs(dir.Join("x/y"), 0700);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  for (const char* name : {"x", "x/y"}) {
    struct stat info;
    ASSERT_EQ(::stat(dir.Join(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
  }
}

TEST(MakeDirsTest, NamesTheElementInTheWay) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("file"), "x");
  for (std::string path : {dir.Join("file"), dir.Join("file/sub/deeper")}) {
    auto st = MakeDirs(path, 0755);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().Message(), "mkdir " + dir.Join("file") + ": not a directory");
  }
}

// The tail of a file is its last bytes, the whole file when it is shorter; a file that reports no
// size (under /proc) is read to its end.
TEST(ReadFileTailTest, GivesTheLastBytes) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("ten"), "0123456789");
  testutil::WriteFile(dir.Join("empty"), "");
  std::string big(20000, 'a');
  big += "end";
  testutil::WriteFile(dir.Join("big"), big);
  struct Case {
    std::string name;
    size_t max;
    std::string want;
  } cases[] = {
      {"ten", 4, "6789"},
      {"ten", 10, "0123456789"},
      {"ten", 100, "0123456789"},
      {"ten", 0, ""},
      {"empty", 8, ""},
      {"big", 3, "end"},
      {"big", 9000, big.substr(big.size() - 9000)},
  };
  for (const Case& c : cases) {
    auto tail = ReadFileTail(dir.Join(c.name), c.max);
    ASSERT_TRUE(tail) << c.name << ": " << tail.error().Message();
    EXPECT_EQ(*tail, c.want) << c.name << " " << c.max;
  }

  auto missing = ReadFileTail(dir.Join("missing"), 8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Join("missing") + ": no such file or directory");

  if (::access("/proc/self/stat", R_OK) == 0) {
    auto stat = ReadFileTail("/proc/self/stat", 4096);
    ASSERT_TRUE(stat) << stat.error().Message();
    EXPECT_EQ(stat->back(), '\n');
    EXPECT_EQ(stat->substr(0, stat->find(' ')), std::to_string(::getpid()));
  }
}

}  // namespace
}  // namespace lurvik::core
