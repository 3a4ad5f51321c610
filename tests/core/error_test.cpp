#include "core/error.h"

#include <gtest/gtest.h>

namespace lurvik::core {
namespace {

TEST(Error, WrappedSentinelIsStillFound) {
  static const Error kNotFound("not_found");
  Error wrapped = Wrap("load job", Wrap("query", kNotFound));
  EXPECT_EQ(wrapped.Message(), "load job: query: not_found");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  // Identity, not text: an equal message is a different error.
  EXPECT_FALSE(wrapped.Is(Error("not_found")));
  EXPECT_FALSE(Error("x").Is(Error("x")));
}

TEST(Error, CauseWithOwnMessage) {
  static const Error kBase("base");
  Error e("migration 001_init.sql failed: base", kBase);
  EXPECT_TRUE(e.Is(kBase));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "base");
}

TEST(Error, ResultCarriesError) {
  auto f = []() -> Result<int> { return Fail("boom"); };
  auto r = f();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorText(r), "boom");
  Status ok;
  EXPECT_EQ(ErrorText(ok), "");
}

TEST(Error, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"start", "\"start\""},
      {"--help", "\"--help\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lurvik::core
