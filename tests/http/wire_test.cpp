#include "http/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/tcp.h"

namespace lurvik::http {
namespace {

using ::testing::HasSubstr;

TEST(SplitTargetTest, DecodesThePathAndKeepsTheQueryRaw) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"/jobs/x?limit=5&a=%20", true, "/jobs/x", "limit=5&a=%20"},
      {"/a%20b/%2F", true, "/a b//", ""},
      {"/?", true, "/", ""},
      {"/a+b", true, "/a+b", ""},
      {"*", true, "*", ""},
      {"http://example.com:80/health?x=1", true, "/health", "x=1"},
      {"http://example.com", true, "/", ""},
      {"http://example.com?q", true, "/", "q"},
      {"/a%zz", false, "", ""},
      {"/a%2", false, "", ""},
      {"/a%", false, "", ""},
      {"jobs", false, "", ""},
      {"example.com:443", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string path, query;
    bool ok = SplitTarget(c.target, &path, &query);
    EXPECT_EQ(ok, c.ok) << c.target;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

// The header lines of a formatted head without the status line and the Date line, joined by "|".
std::string fieldsOf(const ResponseHead& head) {
  std::string out;
  std::string_view text = head.text;
  size_t end = text.find("\r\n");
  text.remove_prefix(end + 2);
  while (!text.empty()) {
    end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    if (line.empty() || line.starts_with("Date: ")) continue;
    out += std::string(line) + "|";
  }
  return out;
}

std::string statusLineOf(const ResponseHead& head) {
  return head.text.substr(0, head.text.find("\r\n"));
}

TEST(FormatResponseHeadTest, WritesHandlerFieldsInOrderThenLengthDateAndConnection) {
  Response res{200, {{"Allow", "GET"}, {"Allow", "POST"}, {"Content-Type", "text/plain"}}, "abc"};
  ResponseHead head = FormatResponseHead(res, "GET", 11, true);
  EXPECT_EQ(statusLineOf(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(fieldsOf(head), "Allow: GET|Allow: POST|Content-Type: text/plain|Content-Length: 3|");
  EXPECT_THAT(head.text, HasSubstr("\r\nDate: "));
  EXPECT_TRUE(head.text.ends_with("\r\n\r\n"));
  EXPECT_TRUE(head.sendBody);
  EXPECT_TRUE(head.keepAlive);
}

TEST(FormatResponseHeadTest, LengthBodyAndConnectionRules) {
  struct Case {
    std::string name;
    Response res;
    std::string method;
    unsigned version;
    bool keepAlive;
    std::string statusLine;
    std::string fields;
    bool sendBody;
    bool keptAlive;
  };
  const Case cases[] = {
      {"head gives the length of the body it drops", Response{200, {}, "hello"}, "HEAD", 11, true,
       "HTTP/1.1 200 OK", "Content-Length: 5|", false, true},
      {"head without a body keeps the handler's length",
       Response{200, {{"content-length", "42"}}, ""}, "HEAD", 11, true, "HTTP/1.1 200 OK",
       "Content-Length: 42|", false, true},
      {"head without a body or length", Response{200, {}, ""}, "HEAD", 11, true, "HTTP/1.1 200 OK",
       "Content-Length: 0|", false, true},
      {"a wrong length from the handler is replaced",
       Response{200, {{"Content-Length", "999"}}, "ab"}, "GET", 11, true, "HTTP/1.1 200 OK",
       "Content-Length: 2|", true, true},
      {"no content carries no length and no body", Response{204, {}, "ignored"}, "DELETE", 11, true,
       "HTTP/1.1 204 No Content", "", false, true},
      {"not modified keeps only the handler's length",
       Response{304, {{"Content-Length", "7"}}, "x"}, "GET", 11, true, "HTTP/1.1 304 Not Modified",
       "Content-Length: 7|", false, true},
      {"handler asks to close", Response{200, {{"Connection", "Close"}}, ""}, "GET", 11, true,
       "HTTP/1.1 200 OK", "Content-Length: 0|Connection: close|", true, false},
      {"client asked to close", Response{404, {}, ""}, "GET", 11, false, "HTTP/1.1 404 Not Found",
       "Content-Length: 0|Connection: close|", true, false},
      {"http/1.0 keep-alive is stated", Response{200, {}, ""}, "GET", 10, true, "HTTP/1.0 200 OK",
       "Content-Length: 0|Connection: keep-alive|", true, true},
      {"framing fields of the handler are dropped",
       Response{200, {{"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}}, "x"}, "GET",
       11, true, "HTTP/1.1 200 OK", "Content-Length: 1|", true, true},
      {"line breaks in values cannot add lines",
       Response{302, {{"Location", "/x\r\nSet-Cookie: a=b"}, {"Bad Name", "v"}, {"", "v"}}, ""},
       "GET", 11, true, "HTTP/1.1 302 Found", "Location: /x  Set-Cookie: a=b|Content-Length: 0|",
       true, true},
      {"control characters in values become spaces",
       Response{200, {{"X-Path", std::string("/a\0b\1c\177\td", 9)}}, ""}, "GET", 11, true,
       "HTTP/1.1 200 OK", "X-Path: /a b c \td|Content-Length: 0|", true, true},
      {"unknown status", Response{299, {}, ""}, "GET", 11, true, "HTTP/1.1 299 status code 299",
       "Content-Length: 0|", true, true},
  };
  for (const Case& c : cases) {
    ResponseHead head = FormatResponseHead(c.res, c.method, c.version, c.keepAlive);
    EXPECT_EQ(statusLineOf(head), c.statusLine) << c.name;
    EXPECT_EQ(fieldsOf(head), c.fields) << c.name;
    EXPECT_EQ(head.sendBody, c.sendBody) << c.name;
    EXPECT_EQ(head.keepAlive, c.keptAlive) << c.name;
  }
}

TEST(FormatResponseHeadTest, KeepsTheHandlersDate) {
  Response res{200, {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, ""};
  ResponseHead head = FormatResponseHead(res, "GET", 11, true);
  EXPECT_EQ(head.text.find("Date: "), head.text.rfind("Date: "));
  EXPECT_THAT(head.text, HasSubstr("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
}

TEST(HttpDateTest, IsAnImfFixdate) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  EXPECT_EQ(HttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(std::chrono::system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace lurvik::http
