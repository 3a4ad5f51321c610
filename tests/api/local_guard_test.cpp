#include "api/local_guard.h"

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace lurvik::api {
namespace {

struct Probe {
  int calls = 0;
  http::Handler handler() {
    return [this](const http::Request&) {
      ++calls;
      http::Response res;
      res.body = "ok";
      return res;
    };
  }
};

http::Response send(const http::Handler& h, std::string method, http::Headers headers) {
  http::Request req;
  req.method = std::move(method);
  req.path = req.target = "/jobs";
  req.headers = std::move(headers);
  return h(req);
}

struct Case {
  std::string name;
  std::string method;
  http::Headers headers;
  std::string want;  // "" to pass, else the error code of the 403
};

TEST(LocalGuard, HostAndOriginChecksOnLoopback) {
  const Case cases[] = {
      {"ip host", "GET", {{"Host", "127.0.0.1:9480"}}, ""},
      {"localhost", "GET", {{"Host", "localhost:9480"}}, ""},
      {"localhost any case", "GET", {{"Host", "LocalHost:9480"}}, ""},
      {"ipv6 loopback", "GET", {{"Host", "[::1]:9480"}}, ""},
      {"foreign name", "GET", {{"Host", "evil.example"}}, "forbidden_host"},
      {"foreign name with port", "GET", {{"Host", "evil.example:9480"}}, "forbidden_host"},
      {"rebinding subdomain", "GET", {{"Host", "127.0.0.1.evil.example:9480"}}, "forbidden_host"},
      {"missing host", "GET", {}, "forbidden_host"},
      {"empty host", "GET", {{"Host", ""}}, "forbidden_host"},
      {"port only", "GET", {{"Host", ":9480"}}, "forbidden_host"},
      {"hex shorthand", "GET", {{"Host", "0x7f.1:9480"}}, "forbidden_host"},
      {"integer address", "GET", {{"Host", "2130706433:9480"}}, "forbidden_host"},
      {"other loopback", "GET", {{"Host", "127.0.0.2:9480"}}, "forbidden_host"},
      {"no port", "GET", {{"Host", "127.0.0.1"}}, "forbidden_host"},
      {"wrong port", "GET", {{"Host", "127.0.0.1:80"}}, "forbidden_host"},
      {"trailing dot", "GET", {{"Host", "localhost.:9480"}}, "forbidden_host"},
      {"user info", "GET", {{"Host", "evil@127.0.0.1:9480"}}, "forbidden_host"},
      {"two hosts",
       "GET",
       {{"Host", "127.0.0.1:9480"}, {"Host", "evil.example"}},
       "forbidden_host"},
      {"bytes", "GET", {{"Host", std::string("\xFF\x00\r\n", 4)}}, "forbidden_host"},
      {"host checked before origin",
       "POST",
       {{"Host", "evil.example"}, {"Origin", "http://evil.example"}},
       "forbidden_host"},
      // Origin and fetch metadata on methods that change things.
      {"curl post",
       "POST",
       {{"Host", "127.0.0.1:9480"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       ""},
      {"same-origin page",
       "POST",
       {{"Host", "127.0.0.1:9480"},
        {"Origin", "http://127.0.0.1:9480"},
        {"Sec-Fetch-Site", "same-origin"}},
       ""},
      {"user-initiated", "PUT", {{"Host", "localhost:9480"}, {"Sec-Fetch-Site", "none"}}, ""},
      {"foreign origin",
       "POST",
       {{"Host", "127.0.0.1:9480"}, {"Origin", "https://evil.example"}},
       "forbidden_origin"},
      {"origin of another scheme",
       "DELETE",
       {{"Host", "127.0.0.1:9480"}, {"Origin", "https://127.0.0.1:9480"}},
       "forbidden_origin"},
      {"origin of another port",
       "PUT",
       {{"Host", "localhost:9480"}, {"Origin", "http://localhost:9481"}},
       "forbidden_origin"},
      {"opaque origin",
       "POST",
       {{"Host", "127.0.0.1:9480"}, {"Origin", "null"}},
       "forbidden_origin"},
      {"empty origin", "POST", {{"Host", "127.0.0.1:9480"}, {"Origin", ""}}, "forbidden_origin"},
      {"cross-site fetch",
       "POST",
       {{"Host", "127.0.0.1:9480"}, {"Sec-Fetch-Site", "cross-site"}},
       "forbidden_origin"},
      {"same-site fetch",
       "POST",
       {{"Host", "127.0.0.1:9480"}, {"Sec-Fetch-Site", "same-site"}},
       "forbidden_origin"},
      {"cross-site despite own origin",
       "POST",
       {{"Host", "127.0.0.1:9480"},
        {"Origin", "http://127.0.0.1:9480"},
        {"Sec-Fetch-Site", "cross-site"}},
       "forbidden_origin"},
      {"unknown method",
       "PROPFIND",
       {{"Host", "127.0.0.1:9480"}, {"Origin", "http://x.example"}},
       "forbidden_origin"},
      // Reads pass whatever page asked for them.
      {"get with foreign origin",
       "GET",
       {{"Host", "127.0.0.1:9480"}, {"Origin", "https://evil.example"}},
       ""},
      {"head cross-site",
       "HEAD",
       {{"Host", "127.0.0.1:9480"}, {"Sec-Fetch-Site", "cross-site"}},
       ""},
  };
  for (const Case& c : cases) {
    Probe probe;
    auto guard = GuardLocalRequests(probe.handler(), "127.0.0.1:9480");
    auto res = send(guard, c.method, c.headers);
    EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Origin")) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(res.status, 200) << c.name;
      EXPECT_EQ(probe.calls, 1) << c.name;
      continue;
    }
    EXPECT_EQ(res.status, 403) << c.name;
    EXPECT_EQ(res.body, "{\"error\":\"" + c.want + "\"}\n") << c.name;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(probe.calls, 0) << c.name;
  }
}

TEST(LocalGuard, PortsAndListenAddresses) {
  struct PortCase {
    std::string addr;
    std::function<int()> port;
    std::string host;
    int want;
  };
  const PortCase cases[] = {
      // Port 80: the names are also accepted without a port.
      {"127.0.0.1:80", {}, "localhost", 200},
      {"127.0.0.1:80", {}, "[::1]", 200},
      {"127.0.0.1:80", {}, "localhost:80", 200},
      {"127.0.0.1:9480", {}, "localhost", 403},
      // The configured address itself.
      {"localhost:9480", {}, "localhost:9480", 200},
      {"127.0.0.5:9480", {}, "127.0.0.5:9480", 200},
      {"[::1]:9480", {}, "[::1]:9480", 200},
      {"[::1]:9480", {}, "evil.example", 403},
      // Port 0: the port actually listened on.
      {"127.0.0.1:0", [] { return 43210; }, "127.0.0.1:43210", 200},
      {"127.0.0.1:0", [] { return 43210; }, "127.0.0.1:0", 200},
      {"127.0.0.1:0", [] { return 43210; }, "localhost:43211", 403},
  };
  for (const PortCase& c : cases) {
    Probe probe;
    auto guard = GuardLocalRequests(probe.handler(), c.addr, c.port);
    EXPECT_EQ(send(guard, "GET", {{"Host", c.host}}).status, c.want) << c.addr << " " << c.host;
  }
}

// Beyond loopback the daemon answers under any address of the machine, so any IP literal passes,
// but a name only when it is "localhost" or the configured host: the rebinding pattern (a foreign
// name with a matching Origin) is refused.
TEST(LocalGuard, HostCheckBeyondLoopback) {
  struct HostCase {
    std::string addr;
    std::string host;
    int want;
  };
  const HostCase cases[] = {
      {":9480", "192.0.2.7:9480", 200},
      {":9480", "192.0.2.7", 200},
      {":9480", "127.0.0.1:9480", 200},
      {":9480", "[2001:db8::7]:9480", 200},
      {":9480", "[::1]", 200},
      {":9480", "localhost:9480", 200},
      {":9480", "LOCALHOST", 200},
      {"0.0.0.0:9480", "10.1.2.3:8080", 200},
      {"[::]:9480", "192.0.2.7:9480", 200},
      {"192.0.2.7:9480", "192.0.2.7:9480", 200},
      {"myhost.local:9480", "myhost.local:9480", 200},
      {"myhost.local:9480", "MyHost.Local", 200},
      {":9480", "evil.example", 403},
      {":9480", "evil.example:9480", 403},
      {"0.0.0.0:9480", "192.0.2.7.evil.example:9480", 403},
      {"myhost.local:9480", "other.local:9480", 403},
      {":9480", "", 403},
      {":9480", ":9480", 403},
      {":9480", "192.0.2.7:", 403},
      {":9480", "192.0.2.7:port", 403},
      {":9480", "192.0.2.7:948000", 403},
      {":9480", "2130706433:9480", 403},
      {":9480", "0x7f.1:9480", 403},
      {":9480", "[evil.example]:9480", 403},
      {":9480", "[::1]x", 403},
      {":9480", "2001:db8::7", 403},
      {":9480", "evil@192.0.2.7:9480", 403},
  };
  for (const HostCase& c : cases) {
    Probe probe;
    auto guard = GuardLocalRequests(probe.handler(), c.addr);
    auto res = send(guard, "GET", {{"Host", c.host}});
    EXPECT_EQ(res.status, c.want) << c.addr << " " << c.host;
    if (c.want == 403) {
      EXPECT_EQ(res.body, "{\"error\":\"forbidden_host\"}\n") << c.host;
    }
  }
  {
    Probe probe;
    auto guard = GuardLocalRequests(probe.handler(), "0.0.0.0:9480");
    EXPECT_EQ(send(guard, "GET", {}).status, 403);
    EXPECT_EQ(send(guard, "GET", {{"Host", "192.0.2.7"}, {"Host", "evil.example"}}).status, 403);
    // The rebinding pattern: a foreign name, and an Origin that matches it.
    EXPECT_EQ(
        send(guard, "POST", {{"Host", "evil.example:9480"}, {"Origin", "http://evil.example:9480"}})
            .status,
        403);
    EXPECT_EQ(probe.calls, 0);
  }

  EXPECT_TRUE(IsLoopbackAddr("127.0.0.1:9480"));
  EXPECT_TRUE(IsLoopbackAddr("localhost:9480"));
  EXPECT_TRUE(IsLoopbackAddr("[::1]:9480"));
  for (std::string addr : {":9480", "0.0.0.0:9480", "[::]:9480", "192.0.2.7:9480", "x.local:1"}) {
    EXPECT_FALSE(IsLoopbackAddr(addr)) << addr;
  }

  // Off loopback the origin check still holds.
  Probe probe;
  auto guard = GuardLocalRequests(probe.handler(), ":9480");
  EXPECT_EQ(
      send(guard, "POST", {{"Host", "192.0.2.7:9480"}, {"Origin", "https://evil.example"}}).status,
      403);
  EXPECT_EQ(
      send(guard, "POST", {{"Host", "192.0.2.7:9480"}, {"Origin", "http://192.0.2.7:9480"}}).status,
      200);
}

// Around the real router, a refused request changes nothing.
class GuardedRouterTest : public testing::ApiTest {};

TEST_F(GuardedRouterTest, RefusedCreateStoresNothing) {
  auto guarded = GuardLocalRequests(Router(), "127.0.0.1:9480");
  http::Request req;
  req.method = "POST";
  req.path = req.target = "/jobs";
  req.body = JobBody();
  req.headers = {{"Host", "127.0.0.1:9480"}, {"Origin", "https://evil.example"}};
  EXPECT_EQ(guarded(req).status, 403);
  req.headers = {{"Host", "127.0.0.1:9480"}};
  EXPECT_EQ(guarded(req).status, 201);
  auto list = jobs_->List(core::Context::Background());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace lurvik::api
