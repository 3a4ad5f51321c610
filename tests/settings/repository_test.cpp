#include "settings/repository.h"

#include <gtest/gtest.h>

#include "core/rowtime.h"
#include "testutil/temp_store.h"

namespace lurvik::settings {
namespace {

using core::Context;

class SettingsTest : public ::testing::Test {
 protected:
  Context ctx_ = Context::Background();
  testutil::TempStore db_;
  Repository repo_{db_.store()};
};

TEST_F(SettingsTest, MissingKeyIsNotFoundAndReadsAsTheFallback) {
  auto got = repo_.Get(ctx_, kRetentionDays);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNotFound()));
  auto n = repo_.GetInt(ctx_, kRetentionDays, kDefaultRetentionDays);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 30);
  auto big = repo_.GetInt64(ctx_, kMaxLogBytes, kDefaultMaxLogBytes);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(*big, 1073741824);
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM settings"), "0");
}

TEST_F(SettingsTest, UpsertKeepsOneRowWithTheLaterValueAndTime) {
  ASSERT_TRUE(repo_.Upsert(ctx_, "k", "first").has_value());
  std::string firstAt = db_.Scalar("SELECT updated_at FROM settings WHERE key = 'k'");
  ASSERT_TRUE(repo_.Upsert(ctx_, "k", "second").has_value());
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM settings"), "1");
  auto got = repo_.Get(ctx_, "k");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "second");
  std::string secondAt = db_.Scalar("SELECT updated_at FROM settings WHERE key = 'k'");
  auto t1 = core::ParseRowTime(firstAt);
  auto t2 = core::ParseRowTime(secondAt);
  ASSERT_TRUE(t1 && t2) << firstAt << " " << secondAt;
  EXPECT_GE(*t2, *t1);
  // Empty text is a value like any other.
  ASSERT_TRUE(repo_.Upsert(ctx_, "k", "").has_value());
  EXPECT_EQ(repo_.Get(ctx_, "k").value_or("?"), "");
}

TEST_F(SettingsTest, IntegersParseStrictlyAndCorruptTextGivesTheFallback) {
  // Both getters read the full 64-bit range (with fallback -99).
  struct Case {
    const char* stored;
    int64_t want;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"7.5", -99},
      {" 7", -99},
      {"7 ", -99},
      {"", -99},
      {"abc", -99},
      {"+", -99},
      {"-", -99},
      {"+-7", -99},
      {"++7", -99},
      {"0x10", -99},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", -99},
      {"-9223372036854775809", -99},
      // Beyond 32 bits is still a number: a large retention must not read back as the default.
      {"2147483648", 2147483648},
      {"5000000000", 5000000000},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(repo_.Upsert(ctx_, "n", c.stored).has_value());
    auto v64 = repo_.GetInt64(ctx_, "n", -99);
    ASSERT_TRUE(v64.has_value()) << c.stored;
    EXPECT_EQ(*v64, c.want) << '"' << c.stored << '"';
    auto v = repo_.GetInt(ctx_, "n", -99);
    ASSERT_TRUE(v.has_value()) << c.stored;
    EXPECT_EQ(*v, c.want) << '"' << c.stored << '"';
  }
}

TEST_F(SettingsTest, ReadFailuresAreErrorsNotFallbacks) {
  ASSERT_TRUE(repo_.Upsert(ctx_, "n", "5").has_value());
  auto [ctx, cancel] = core::WithCancel(ctx_);
  cancel();
  auto v = repo_.GetInt(ctx, "n", 1);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(core::ErrCanceled()));
  auto v64 = repo_.GetInt64(ctx, "n", 1);
  ASSERT_FALSE(v64.has_value());
  EXPECT_TRUE(v64.error().Is(core::ErrCanceled()));
}

}  // namespace
}  // namespace lurvik::settings
