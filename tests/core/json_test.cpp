#include "core/json.h"

#include <gtest/gtest.h>

namespace lurvik::core {
namespace {

// The encoding as it was done before the one-pass writer: repair invalid UTF-8 in a copy of the
// tree, let the library serialise it, then substitute the HTML-unsafe characters in its text.
// The writer must give the same bytes.
std::string repairOld(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    bool ok = n > 0 && i + n <= s.size();
    uint32_t cp = n > 1 ? c & (0x7F >> n) : c;
    for (size_t k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      width = n;
      out.append(s, i, n);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += width;
  }
  return out;
}

template <typename J>
J repairedOld(const J& v) {
  if (v.is_string()) return repairOld(v.template get_ref<const std::string&>());
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(repairedOld(e));
    return out;
  }
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[repairOld(it.key())] = repairedOld(it.value());
    return out;
  }
  return v;
}

template <typename J>
std::string encodeOld(const J& v) {
  std::string text = repairedOld(v).dump(), out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const std::string kTricky[] = {
    "",
    "plain ascii 0123",
    "<script>alert('x')</script> & more",
    "quote \" backslash \\ slash /",
    std::string("nul \0 inside", 12),
    "\b\f\n\r\t\x01\x1f\x7f",
    "line\xE2\x80\xA8sep\xE2\x80\xA9"
    "end",
    "\xE2\x80\xA7 and \xE2\x80\xAA neighbours stay",
    "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
    "\xFF\xFE lone bytes",
    "a\xE2\x80z truncated",
    "tail cut \xE2\x80",
    "\xC0\xAF overlong",
    "\xE0\x80\xAF overlong three",
    "\xED\xA0\x80 surrogate",
    "\xF4\x90\x80\x80 too high",
    "\xF8\x88\x80\x80\x80 five bytes",
    "\x80\x80 continuations",
    "mixed <\xFF>&\xE2\x80\xA8\"",
};

TEST(JsonWriter, StringsMatchTheTreeSerialiserWithEscapes) {
  for (const std::string& s : kTricky) {
    std::string direct;
    JsonWriter(direct).String(s);
    Json tree = s;
    EXPECT_EQ(direct, encodeOld(tree)) << s;
    EXPECT_EQ(Encode(tree), encodeOld(tree)) << s;
    // As a key, too.
    std::string keyed;
    JsonWriter(keyed).BeginObject().Member(s, int64_t{1}).EndObject();
    EXPECT_EQ(keyed, encodeOld(OrderedJson{{s, 1}})) << s;
  }
}

TEST(JsonWriter, TreesMatchTheTreeSerialiserWithEscapes) {
  Json sorted = {
      {"b", "<&>"},
      {"a", {1, -9223372036854775807LL - 1, true, false, nullptr, 1.5, 18446744073709551615ULL}},
      {"nested", {{"z", Json::array()}, {"y", Json::object()}, {"x", "\xFF"}}}};
  EXPECT_EQ(Encode(sorted), encodeOld(sorted));
  OrderedJson ordered = {{"z", 1}, {"a", {"\xE2\x80\xA9", 2.25}}, {"m", nullptr}};
  EXPECT_EQ(Encode(ordered), encodeOld(ordered));
  // Keys that only become equal or change order once repaired.
  Json clash = {{"\xFF", 1}, {"\xFE", 2}, {"\xEF\xBF\xBC", 3}};
  EXPECT_EQ(Encode(clash), encodeOld(clash));
  OrderedJson clashOrdered = {{"\xFF", 1}, {"k", 2}, {"\xFE", 3}};
  EXPECT_EQ(Encode(clashOrdered), encodeOld(clashOrdered));
}

TEST(JsonWriter, PlacesSeparatorsBetweenMembersAndElements) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject()
      .Member("a", int64_t{-5})
      .Key("list")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .Null()
      .BeginArray()
      .EndArray()
      .Bool(true)
      .EndArray()
      .Member("s", "x")
      .Key("tree")
      .Value(Json{{"k", {1, 2}}})
      .EndObject();
  EXPECT_EQ(out, R"({"a":-5,"list":[{},null,[],true],"s":"x","tree":{"k":[1,2]}})");
  // Text already in the buffer stays in front.
  std::string prefixed = "x=";
  JsonWriter(prefixed).BeginArray().Int(7).EndArray();
  EXPECT_EQ(prefixed, "x=[7]");
}

}  // namespace
}  // namespace lurvik::core
