#include "db/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil/temp_dir.h"

namespace lurvik::db {
namespace {

// Two spellings of one database file must meet at one lock, and a spelling whose detours do not
// exist must still open, as the store opens the cleaned path.
TEST(InstanceLock, EverySpellingOfOneFileSharesOneLock) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("data").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.Join("data").c_str(), dir.Join("link").c_str()), 0);
  testutil::WriteFile(dir.Join("data/real.db"), "");
  ASSERT_EQ(::symlink(dir.Join("data/real.db").c_str(), dir.Join("data/alias.db").c_str()), 0);

  struct Case {
    std::string first, second;
  } cases[] = {
      {"data/lurvik.db", "data//x/../lurvik.db"},  // no directory x: lexical, as the store opens it
      {"data/lurvik.db", "data/./lurvik.db/"},
      {"data/lurvik.db", "link/lurvik.db"},  // a link to the directory
      {"data/real.db", "data/alias.db"},     // a link to the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " and " + c.second);
    auto held = InstanceLock::Acquire(dir.Join(c.first));
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    auto second = InstanceLock::Acquire(dir.Join(c.second));
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().Message().find("is in use by another daemon"), std::string::npos)
        << second.error().Message();
    held->reset();
    auto again = InstanceLock::Acquire(dir.Join(c.second));
    EXPECT_TRUE(again.has_value()) << again.error().Message();
  }
}

}  // namespace
}  // namespace lurvik::db
