#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace lurvik::core {
namespace {

TEST(TextTest, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t want;
    size_t width;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\xA0", 0xA0, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", kReplacementChar, 3},  // a real U+FFFD is three bytes wide
      // Every invalid form is one replacement byte wide.
      {"\x80", kReplacementChar, 1},              // stray continuation
      {"\xC0\xAF", kReplacementChar, 1},          // overlong
      {"\xE0\x80\xAF", kReplacementChar, 1},      // overlong
      {"\xF0\x80\x80\xAF", kReplacementChar, 1},  // overlong
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xE2\x82", kReplacementChar, 1},  // truncated
      {"\xE2\x82x", kReplacementChar, 1},
      {"\xFF", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    size_t width = 0;
    EXPECT_EQ(DecodeRune(c.in, &width), c.want) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(width, c.width) << testing::PrintToString(std::string(c.in));
  }
}

TEST(TextTest, TrimSpaceTakesUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\x85"
       "a b\xE2\x80\x8A",
       "a b"},
      {"\xE2\x81\x9F\xE1\x9A\x80x\xE2\x80\xAF\xE2\x80\xA9", "x"},
      {"\xE3\x80\x80 \xC2\xA0x\xE2\x80\x80\xE2\x80\xA8", "x"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},                             // inside stays
      {"\xA0x\xC2", "\xA0x\xC2"},        // stray bytes are not white space
      {"\xE2\x80x", "\xE2\x80x"},        // nor is a cut-off character
      {"\xE2\xC2\xA0", "\xE2"},          // a bad lead byte does not swallow the space after it
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B (zero width) is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(TextTest, TrimAsciiSpaceLeavesWideSpaces) {
  EXPECT_EQ(TrimAsciiSpace(" \t\n\v\f\r"), "");
  EXPECT_EQ(TrimAsciiSpace("\r\n load failed \n"), "load failed");
  EXPECT_EQ(TrimAsciiSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(TextTest, ParseInt64IsStrictDecimal) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"5000000000", 5000000000},
      {"7.5", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-7", std::nullopt},
      {"++7", std::nullopt},
      {"--7", std::nullopt},
      {"0x10", std::nullopt},
      {"1_0", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << '"' << c.in << '"';
}

// A file name or a setting from the user lands in a page or a property list: every character
// that could open markup or close a quoted attribute is written as a reference.
TEST(TextTest, AppendMarkupEscapedLeavesNoMarkup) {
  std::string out = "x:";
  AppendMarkupEscaped(out, "a<b>&\"c\"'d' é");
  EXPECT_EQ(out, "x:a&lt;b&gt;&amp;&#34;c&#34;&#39;d&#39; é");
  out.clear();
  AppendMarkupEscaped(out, "a<b>&\"c\"'d'", /*quotes=*/false);
  EXPECT_EQ(out, "a&lt;b&gt;&amp;\"c\"'d'");
}

}  // namespace
}  // namespace lurvik::core
