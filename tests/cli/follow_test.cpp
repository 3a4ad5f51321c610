// Following a run's output, against a stand-in daemon: with live output (reads from an offset)
// and without it (the whole output once the run has ended).
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "cli/actions.h"
#include "http/server.h"
#include "testutil/http_test_server.h"

namespace lurvik::cli {
namespace {

http::Response text(std::string body, http::Headers headers = {}) {
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  return http::Response(200, std::move(headers), std::move(body));
}

struct Harness {
  explicit Harness(http::Handler handler) : server(std::move(handler)) {}
  Exit Follow() {
    Session s{DaemonClient(server.URL("").substr(7)), false, false, out, err, in, false};
    return Logs(s, "run_1", /*follow=*/true);
  }
  testutil::TestServer server;
  std::ostringstream out, err;
  std::istringstream in;
};

TEST(FollowTest, LiveOutputIsReadFromEachNextOffsetUntilTheRunEndedAndNothingIsLeft) {
  // The output grows in three steps; the run ends after the second.
  const std::string output = "first\nsecond\nthird\n";
  std::atomic<int> reads{0};
  Harness h([&](const http::Request& req) {
    if (req.path != "/runs/run_1/output") return http::Response(404);
    int n = ++reads;
    size_t offset = std::stoul(req.rawQuery.substr(std::string("offset=").size()));
    size_t written = n == 1 ? 6 : n == 2 ? 6 : output.size();
    bool ended = n >= 3;
    return text(output.substr(offset, written - offset),
                {{"Lurvik-Next-Offset", std::to_string(written)},
                 {"Lurvik-Run-Ended", ended ? "true" : "false"}});
  });
  auto exit = h.Follow();
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(h.out.str(), output);
  std::vector<std::string> asked;
  for (const auto& r : h.server.Requests()) asked.push_back(r.rawQuery);
  EXPECT_EQ(asked, (std::vector<std::string>{"offset=0", "offset=6", "offset=6", "offset=19"}));
}

TEST(FollowTest, WithoutLiveOutputTheWholeOutputComesOnceTheRunHasEnded) {
  std::atomic<int> looks{0};
  Harness h([&](const http::Request& req) {
    if (req.path == "/runs/run_1/output") return text("all of it\n");
    std::string status = ++looks < 3 ? "running" : "success";
    return http::Response(200, {{"Content-Type", "application/json"}},
                          R"({"id":"run_1","status":")" + status + "\"}");
  });
  auto exit = h.Follow();
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(h.out.str(), "all of it\n");
  EXPECT_EQ(looks.load(), 3);
}

TEST(FollowTest, AnOffsetThatGoesBackIsRefused) {
  Harness h([&](const http::Request&) {
    return text("x", {{"Lurvik-Next-Offset", "-1"}, {"Lurvik-Run-Ended", "false"}});
  });
  auto exit = h.Follow();
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().Message(), "the daemon answered an unusable output offset \"-1\"");
}

}  // namespace
}  // namespace lurvik::cli
