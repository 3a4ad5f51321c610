#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/awake_clock.h"
#include "testutil/http_test_server.h"

namespace lurvik::http {
namespace {

using namespace std::chrono_literals;
using core::Context;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::CannedServer;
using testutil::RefusingPort;
using testutil::SilentListener;
using testutil::TestServer;

Response answer(int status, std::string body = "", Headers headers = {}) {
  Response res;
  res.status = status;
  res.body = std::move(body);
  res.headers = std::move(headers);
  return res;
}

ClientRequest request(std::string method, std::string url, std::string body = "",
                      Headers headers = {}) {
  auto req = NewRequest(method, url, std::move(body));
  EXPECT_TRUE(req) << req.error().Message();
  ClientRequest out = req.value_or(ClientRequest{});
  out.headers = std::move(headers);
  return out;
}

TEST(ClientRequestTest, NewRequestChecksMethodAndURL) {
  struct Case {
    std::string method, url, error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "http://127.0.0.1/", ""},
           {"PROPFIND", "http://127.0.0.1/a?b=c", ""},
           {"PO ST", "http://127.0.0.1/", R"(invalid method "PO ST")"},
           {"GET\r\nX-Evil: 1", "http://127.0.0.1/", R"(invalid method "GET\r\nX-Evil: 1")"},
           {"GET", "http://[::1/", "parse url: "},
           {"GET", "http://127.0.0.1/a b", "parse url: "},
       }) {
    auto req = NewRequest(c.method, c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(req) << c.method << " " << c.url << ": " << req.error().Message();
      EXPECT_EQ(req->method, c.method.empty() ? "GET" : c.method);
    } else {
      ASSERT_FALSE(req) << c.method << " " << c.url;
      EXPECT_THAT(req.error().Message(), StartsWith(c.error));
    }
  }
}

TEST(ClientRequestTest, CanonicalHeaderKey) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"x-request-source", "X-Request-Source"},
           {"CONTENT-TYPE", "Content-Type"},
           {"x-b3-traceid", "X-B3-Traceid"},
           {"etag", "Etag"},
           {"bad name", "bad name"},  // not a token: left alone, and refused when sent
       }) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  }
}

TEST(ClientTest, SendsOnlyTheRequestAndTheBasicDefaults) {
  TestServer server([](const Request&) { return answer(200); });
  Client client;
  struct Case {
    std::string method, body;
    bool hasLength;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "", false},
           {"POST", "a=1&b=2", true},
           {"POST", "", true},
           {"PUT", "{}", true},
           {"DELETE", "", false},
           {"GET", "query", true},
       }) {
    auto res =
        client.Do(Context::Background(),
                  request(c.method, server.URL("/p?q=1"), c.body, {{"X-Trace", "abc"}}), 1024);
    ASSERT_TRUE(res) << c.method << ": " << res.error().Message();
    EXPECT_EQ(res->status, 200);
    const Request seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/p?q=1");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.headers.Get("X-Trace"), "abc");
    EXPECT_THAT(std::string(seen.headers.Get("User-Agent")), StartsWith("lurvik/"));
    EXPECT_FALSE(seen.headers.Get("Host").empty());
    EXPECT_EQ(seen.headers.Has("Content-Length"), c.hasLength) << c.method << " " << c.body;
    // None of curl's extras: the job's fields and the basic defaults only.
    EXPECT_FALSE(seen.headers.Has("Accept")) << c.method;
    EXPECT_FALSE(seen.headers.Has("Expect")) << c.method;
    EXPECT_FALSE(seen.headers.Has("Content-Type")) << c.method;
  }
}

TEST(ClientTest, CallerHeadersReplaceDefaultsButNeverTheFraming) {
  TestServer server([](const Request&) { return answer(200); });
  auto res = Client().Do(Context::Background(),
                         request("POST", server.URL(), "hello",
                                 {{"User-Agent", "probe/1"},
                                  {"Accept", "text/plain"},
                                  {"Content-Type", "text/plain"},
                                  {"Content-Length", "2"},
                                  {"X-Empty", ""}}),
                         1024);
  ASSERT_TRUE(res) << res.error().Message();
  const Request seen = server.Requests().at(0);
  EXPECT_EQ(seen.headers.Get("User-Agent"), "probe/1");
  EXPECT_EQ(seen.headers.Get("Accept"), "text/plain");
  EXPECT_EQ(seen.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(seen.headers.Get("Content-Length"), "5");
  EXPECT_EQ(seen.body, "hello");
  EXPECT_TRUE(seen.headers.Has("X-Empty"));
}

TEST(ClientTest, HeadersThatWouldBreakTheRequestAreNeverSent) {
  TestServer server([](const Request&) { return answer(200); });
  struct Case {
    Headers headers;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{{"X-Evil", "a\r\nX-Injected: 1"}}, R"(invalid header field value for "X-Evil")"},
           {{{"X-Evil", "a\nb"}}, R"(invalid header field value for "X-Evil")"},
           {{{"X-Evil", std::string("a\0b", 3)}}, R"(invalid header field value for "X-Evil")"},
           {{{"X-Evil\r\nX-Injected", "1"}}, R"(invalid header field name "X-Evil\r\nX-Injected")"},
           {{{"Bad Name", "1"}}, R"(invalid header field name "Bad Name")"},
           {{{"", "1"}}, R"(invalid header field name "")"},
       }) {
    auto res = Client().Do(Context::Background(), request("GET", server.URL(), "", c.headers), 0);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.error);
  }
  EXPECT_TRUE(server.Requests().empty());
  // A tab is ordinary white space inside a value.
  auto res =
      Client().Do(Context::Background(), request("GET", server.URL(), "", {{"X-Tab", "a\tb"}}), 0);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(server.Requests().at(0).headers.Get("X-Tab"), "a\tb");
}

TEST(ClientTest, ReadsTheStatusAndAtMostTheBodyAskedFor) {
  std::string big = std::string(1000, 'a') + std::string(500, 'b');
  TestServer server([&](const Request& req) {
    if (req.path == "/big") return answer(200, big);
    if (req.path == "/gone") return answer(410, "bye");
    return answer(204);
  });
  Client client;
  struct Case {
    std::string path;
    size_t max;
    int status;
    std::string statusText, body;
  };
  for (const Case& c : std::vector<Case>{
           {"/big", 1000, 200, "200 OK", std::string(1000, 'a')},
           {"/big", 1500, 200, "200 OK", big},
           {"/big", 100000, 200, "200 OK", big},
           {"/big", 0, 200, "200 OK", ""},
           {"/gone", 1024, 410, "410 Gone", "bye"},
           {"/none", 1024, 204, "204 No Content", ""},
       }) {
    auto res = client.Do(Context::Background(), request("GET", server.URL(c.path)), c.max);
    ASSERT_TRUE(res) << c.path << ": " << res.error().Message();
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->statusText, c.statusText) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path << " max " << c.max;
    EXPECT_FALSE(res->readError) << c.path;
  }
}

TEST(ClientTest, KeepsTheReasonPhraseAsReceived) {
  CannedServer odd("HTTP/1.1 299 Fine By Me\r\nContent-Length: 2\r\n\r\nok");
  auto res = Client().Do(Context::Background(), request("GET", odd.URL()), 1024);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->statusText, "299 Fine By Me");
  EXPECT_EQ(res->body, "ok");
}

TEST(ClientTest, KeepsTheHeadersOfTheFinalAnswerOnly) {
  TestServer server([](const Request& req) {
    if (req.path == "/from") return answer(302, "", {{"Location", "/to"}, {"X-Hop", "1"}});
    return answer(200, "ok", {{"Lurvik-Next-Offset", "  42 "}, {"X-Twice", "a"}, {"X-Twice", "b"}});
  });
  auto res = Client().Do(Context::Background(), request("GET", server.URL("/from")), 1024);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->headers.Get("lurvik-next-offset"), "42");
  EXPECT_EQ(res->headers.Values("X-Twice"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_FALSE(res->headers.Has("X-Hop"));
  EXPECT_FALSE(res->headers.Has("Location"));
}

TEST(ClientTest, ABodyCutShortIsAReadFailureAfterTheAnswer) {
  CannedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  auto res = Client().Do(Context::Background(), request("GET", cut.URL()), 1024);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(res->readError);
  EXPECT_FALSE(res->readError->Message().empty());
}

TEST(ClientTest, FollowsUpToTenRedirects) {
  TestServer server([](const Request& req) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    int n = std::stoi(req.path.substr(5));
    if (n == 0) return answer(200, "landed");
    return answer(302, "", {{"Location", "/hop/" + std::to_string(n - 1)}});
  });
  auto res = Client().Do(Context::Background(), request("GET", server.URL("/hop/10")), 1024);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->statusText, "200 OK");
  EXPECT_EQ(res->body, "landed");

  auto tooMany = Client().Do(Context::Background(), request("GET", server.URL("/hop/11")), 1024);
  ASSERT_FALSE(tooMany);
  EXPECT_THAT(tooMany.error().Message(), HasSubstr("redirect"));
}

TEST(ClientTest, SendFailuresCarryTheClientsOwnText) {
  RefusingPort refusing;
  struct Case {
    std::string url, text;
  };
  for (const Case& c : std::vector<Case>{
           {refusing.URL(), "Couldn't connect to server"},
           {"ftp://127.0.0.1/file", "ftp"},
           {"file:///etc/passwd", "file"},
           {"127.0.0.1/no-scheme", "unsupported protocol scheme"},
       }) {
    auto res = Client().Do(Context::Background(), request("GET", c.url), 1024);
    ASSERT_FALSE(res) << c.url;
    EXPECT_THAT(res.error().Message(), HasSubstr(c.text)) << c.url;
    EXPECT_FALSE(res.error().Is(core::ErrCanceled()));
    EXPECT_FALSE(res.error().Is(core::ErrDeadlineExceeded()));
    EXPECT_EQ(res.error().Is(http::ErrCouldNotConnect()), c.url == refusing.URL()) << c.url;
  }
  // Nobody listening: the system's reason is kept for people.
  auto refused = Client().Do(Context::Background(), request("GET", refusing.URL()), 1024);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().Cause(), nullptr);
  EXPECT_EQ(refused.error().Cause()->Message(), "connection refused");
}

TEST(ClientTest, CancellationAbortsARequestInFlightAtOnce) {
  testutil::StalledServer stalled;
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return Client().Do(ctx, request("GET", stalled.URL()), 1024);
  });
  ASSERT_TRUE(stalled.WaitForRequest());
  auto cancelledAt = lurvik::core::AwakeClock::now();
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto res = done.get();
  EXPECT_LT(lurvik::core::AwakeClock::now() - cancelledAt, 1s);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(core::ErrCanceled())) << res.error().Message();
}

TEST(ClientTest, TheClientsTimeOutBoundsTheExchange) {
  SilentListener silent;
  auto started = lurvik::core::AwakeClock::now();
  auto res = Client(300ms).Do(Context::Background(), request("POST", silent.URL(), "x"), 0);
  ASSERT_FALSE(res);
  EXPECT_GE(lurvik::core::AwakeClock::now() - started, 300ms);
  EXPECT_TRUE(res.error().Is(core::ErrDeadlineExceeded())) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "http request timed out after 0.3s: context deadline exceeded");
}

}  // namespace
}  // namespace lurvik::http
