#include "api/decode.h"

#include <gtest/gtest.h>

#include <array>

namespace lurvik::api {
namespace {

// A record with one member of each kind. "keep" and "visible" carry the letters (k, s, i) that
// some non-ASCII characters fold to.
struct Probe {
  std::optional<std::string> name;
  std::optional<int64_t> keep;
  std::optional<bool> visible;
  std::optional<RawJSON> payload;

  std::array<BodyMember, 4> members() {
    return {{{"name", &name}, {"keep", &keep}, {"visible", &visible}, {"payload", &payload}}};
  }
};

// The decoded record flattened to one line, or "error".
std::string decode(std::string_view body) {
  Probe p;
  auto members = p.members();
  auto st = decodeJSONBody(body, members);
  if (!st) {
    EXPECT_EQ(st.error().Message(), "invalid_json_body");
    return "error";
  }
  auto show = [](const auto& v) -> std::string {
    if (!v) return "-";
    using T = std::decay_t<decltype(*v)>;
    if constexpr (std::is_same_v<T, std::string>) {
      return *v;
    } else if constexpr (std::is_same_v<T, bool>) {
      return *v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, RawJSON>) {
      return v->text;
    } else {
      return std::to_string(*v);
    }
  };
  return show(p.name) + "|" + show(p.keep) + "|" + show(p.visible) + "|" + show(p.payload);
}

struct Case {
  std::string body;
  std::string want;
};

TEST(DecodeJSON, Rules) {
  const Case cases[] = {
      {R"({"name":"a","keep":5,"visible":true,"payload":{"x":1}})", R"(a|5|true|{"x":1})"},
      // Exactly one value is read; what follows is never looked at.
      {R"(  {"name":"a"} trailing {garbage)", "a|-|-|-"},
      {R"({"name":"a"}{"name":"b"})", "a|-|-|-"},
      {"nullx", "-|-|-|-"},
      // Empty, partial and malformed bodies.
      {"", "error"},
      {" \n\t", "error"},
      {R"({"name":"a")", "error"},
      {R"({"name":"a",})", "error"},
      {R"({"name" "a"})", "error"},
      {"\xEF\xBB\xBF{}", "error"},
      {R"({"keep":01})", "error"},
      {R"({"payload":{"a":}})", "error"},
      {R"({"payload":[1,]})", "error"},
      {"{\"name\":\"a\tb\"}", "error"},
      {R"({"name":"\q"})", "error"},
      {R"({"name":"\u12"})", "error"},
      // Not an object.
      {"[]", "error"},
      {R"("x")", "error"},
      {"5", "error"},
      {"true", "error"},
      // Null: the whole body, or one member; absent members stay absent.
      {"null", "-|-|-|-"},
      {"{}", "-|-|-|-"},
      {R"({"name":null,"keep":null,"visible":null})", "-|-|-|-"},
      {R"({"payload":null})", "-|-|-|null"},
      // Unknown members and wrong types.
      {R"({"other":1})", "error"},
      {R"({"name":"a","nam":1})", "error"},
      {R"({"name":5})", "error"},
      {R"({"name":["a"]})", "error"},
      {R"({"visible":1})", "error"},
      {R"({"visible":"true"})", "error"},
      {R"({"keep":"5"})", "error"},
      {R"({"keep":true})", "error"},
      {R"({"keep":{}})", "error"},
      // Integers: no fraction, no exponent, 64-bit range.
      {R"({"keep":1.0})", "error"},
      {R"({"keep":1e2})", "error"},
      {R"({"keep":1E+2})", "error"},
      {R"({"keep":9223372036854775807})", "-|9223372036854775807|-|-"},
      {R"({"keep":-9223372036854775808})", "-|-9223372036854775808|-|-"},
      {R"({"keep":9223372036854775808})", "error"},
      {R"({"keep":-9223372036854775809})", "error"},
      {R"({"keep":-0})", "-|0|-|-"},
      {R"({"keep":-})", "error"},
      // Names: exact first, then without regard to case; the later duplicate wins.
      {R"({"Name":"a","KEEP":1,"Visible":false})", "a|1|false|-"},
      {R"({"NAME":"a","name":"b"})", "b|-|-|-"},
      {R"({"name":"b","NAME":"a"})", "a|-|-|-"},
      {R"({"name":"a","name":null})", "-|-|-|-"},
      {R"({"payload":1,"payload":null})", "-|-|-|null"},
      {R"({"\u006eame":"escaped key"})", "escaped key|-|-|-"},
      {"{\"\xE2\x84\xAA"
       "eep\":7}",
       "-|7|-|-"},  // Kelvin sign for k
      {"{\"vi\xC5\xBF"
       "ible\":true}",
       "-|-|true|-"},                               // long s
      {"{\"v\xC4\xB0sible\":true}", "-|-|true|-"},  // dotted capital I
      {"{\"n\xC3\xA4me\":\"a\"}", "error"},         // a different letter
      // Strings: escapes, surrogate pairs, lone surrogates and invalid bytes.
      {R"({"name":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t|-|-|-"},
      {R"({"name":"\u00e9\ud83d\ude00"})", "\xC3\xA9\xF0\x9F\x98\x80|-|-|-"},
      {R"({"name":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b|-|-|-"},
      {R"({"name":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A|-|-|-"},
      {"{\"name\":\"a\xFF\xC0\xAF"
       "b\"}",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b|-|-|-"},
      // The payload keeps its bytes, inner white space included, outer white space excluded.
      {"{\"payload\":  {\"command\" :  \"echo  a\\n\",\n  \"x\": [1,  2]}  }",
       "-|-|-|{\"command\" :  \"echo  a\\n\",\n  \"x\": [1,  2]}"},
      {R"({"payload":"text"})", "-|-|-|\"text\""},
      {R"({"payload":-1.5e3})", "-|-|-|-1.5e3"},
      {R"({"payload":[[],{}]})", "-|-|-|[[],{}]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.body), c.want) << "body: " << c.body;
  }
}

TEST(DecodeJSON, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string deep = "{\"payload\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(decode(deep), "error");
  std::string fine = "{\"payload\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_NE(decode(fine), "error");
}

}  // namespace
}  // namespace lurvik::api
