#include "idgen/idgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace lurvik::idgen {
namespace {

using ::testing::MatchesRegex;

TEST(New, MakesDistinctPrefixedHexIdentifiers) {
  std::set<std::string> seen;
  for (std::string_view prefix : {"job", "run", "evt"}) {
    auto id = New(prefix);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_THAT(*id, MatchesRegex(std::string(prefix) + "_[0-9a-f]{24}"));
    EXPECT_EQ(id->size(), prefix.size() + 25);
    seen.insert(id->substr(prefix.size()));
  }
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace lurvik::idgen
