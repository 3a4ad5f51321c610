#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace lurvik::core
