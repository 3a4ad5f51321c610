#include "http/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lurvik::http {
namespace {

using ::testing::ElementsAre;

std::string flatten(const Headers& h) {
  std::string out;
  for (const auto& f : h) out += f.name + "=" + f.value + ";";
  return out;
}

TEST(HeadersTest, LookupIgnoresLetterCaseAndKeepsEveryValueInOrder) {
  Headers h{{"Allow", "GET"}, {"content-type", "text/plain"}, {"ALLOW", "POST"}};
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Get("allow"), "GET");
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  EXPECT_FALSE(h.Has("Content"));
  EXPECT_THAT(h.Values("allow"), ElementsAre("GET", "POST"));
  EXPECT_TRUE(h.Values("x").empty());
}

TEST(HeadersTest, SetReplacesAllFieldsOfANameInPlaceAndDelRemovesThem) {
  Headers h{{"A", "1"}, {"Content-Type", "x"}, {"B", "2"}, {"content-type", "y"}};
  h.Set("CONTENT-TYPE", "application/json");
  EXPECT_EQ(flatten(h), "A=1;Content-Type=application/json;B=2;");
  h.Set("C", "3");
  EXPECT_EQ(flatten(h), "A=1;Content-Type=application/json;B=2;C=3;");
  h.Add("a", "4");
  h.Del("A");
  EXPECT_EQ(flatten(h), "Content-Type=application/json;B=2;C=3;");
}

TEST(NotFoundTest, IsThePlainTextAnswerForEveryRequest) {
  Request req;
  req.method = "POST";
  req.path = "/anything";
  Response res = NotFoundHandler()(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(flatten(res.headers),
            "Content-Type=text/plain; charset=utf-8;X-Content-Type-Options=nosniff;");
  EXPECT_EQ(res.body, "404 page not found\n");
}

}  // namespace
}  // namespace lurvik::http
