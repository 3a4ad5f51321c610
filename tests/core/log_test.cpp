#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/json.h"

namespace lurvik::core {
namespace {

std::vector<std::string> Capture(const std::function<void(const Logger&)>& body) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  body(logger);
  return lines;
}

TEST(Logger, OneJsonObjectPerLineWithMembersInOrder) {
  static const Error kCause("disk full");
  auto lines = Capture([](const Logger& log) {
    log.With("component", "runner")
        .Warn(
            "run failed",
            {{"run_id", "run_1"}, {"attempt", 2}, {"ok", false}, {"error", Wrap("write", kCause)}});
  });
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto parsed = OrderedJson::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "component", "run_id",
                                            "attempt", "ok", "error"}));
  EXPECT_EQ(parsed["level"], "WARN");
  EXPECT_EQ(parsed["msg"], "run failed");
  EXPECT_EQ(parsed["attempt"], 2);
  EXPECT_EQ(parsed["ok"], false);
  EXPECT_EQ(parsed["error"], "write: disk full");
}

TEST(Logger, DebugIsDroppedAtInfo) {
  auto lines = Capture([](const Logger& log) {
    log.Debug("event log failed");
    log.Info("daemon started");
    log.Error("daemon stopped with error", {{"error", "x"}});
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(OrderedJson::parse(lines[1])["level"], "ERROR");
}

TEST(Logger, TimestampHasMillisecondsAndOffset) {
  std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772564394007));
  std::string text = LogTimestamp(t);
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  EXPECT_NE(text.find(".007"), std::string::npos) << text;
  auto lines = Capture([](const Logger& log) { log.Info("x"); });
  std::string time = OrderedJson::parse(lines[0])["time"];
  EXPECT_TRUE(std::regex_match(time, shape)) << time;
}

TEST(Logger, TimestampInUtcEndsWithZ) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772564394500));
  EXPECT_EQ(LogTimestamp(t), "2026-03-03T18:59:54.500Z");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(LogTimestamp(t), "2026-03-04T00:29:54.500+05:30");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Json, EncodeIsHtmlSafeAndRepairsUtf8) {
  Json v = {{"b", "<a href=\"x\">&</a>"},
            {"a", std::string("line\xE2\x80\xA8sep\xE2\x80\xA9")},
            {"bad", std::string("\xff ok")}};
  EXPECT_EQ(Encode(v),
            "{\"a\":\"line\\u2028sep\\u2029\",\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/"
            "a\\u003e\",\"bad\":\"\xEF\xBF\xBD ok\"}");
}

TEST(Json, EachInvalidByteBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\xE2\x80z", "a" + r + r + "z"},    // truncated three-byte sequence
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xED\xA0\x80", r + r + r},          // surrogate half
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80ok", r + "ok"},                 // stray continuation byte
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(Json{{"k", c.in}}), "{\"k\":\"" + c.want + "\"}") << c.in;
    EXPECT_EQ(Encode(OrderedJson::array({c.in})), "[\"" + c.want + "\"]") << c.in;
  }
  // Keys are repaired too.
  EXPECT_EQ(Encode(Json{{"\xFF", 1}}), "{\"" + r + "\":1}");
}

}  // namespace
}  // namespace lurvik::core
