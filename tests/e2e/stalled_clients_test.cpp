// Clients that stall mid-upload, against the built daemon: they cannot keep others out, and they
// cannot hold up a stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "e2e/daemon_process.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

// A client connection to 127.0.0.1 whose reads give up after limit.
class Connection {
 public:
  Connection(int port, std::chrono::seconds limit) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Connection() { ::close(fd_); }

  bool Send(const std::string& data) {
    return connected_ &&
           ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // What arrives until the server ends the connection or the limit passes.
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // The first piece of an answer, or "" when none comes within the limit.
  std::string ReadSome() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(StalledClients, UploadsFillingTheCapLeaveRoomAndLetTheDaemonStop) {
  TempDir dir;
  int port = FreePort();
  // A low limit on open files gives a small connection cap; one runner worker leaves the most of
  // it to connections.
  DaemonProcess proc(
      "/bin/sh", {"-c", "ulimit -n 100 && exec \"$0\"", BuiltExecutable("daemon")}, dir.path(),
      {{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(port)}, {"LURVIK_RUNNER_CONCURRENCY", "1"}});
  ASSERT_TRUE(proc.WaitForLog("daemon started", 30s)) << proc.Output();
  auto limits = proc.LogLines("open files limit");
  ASSERT_EQ(limits.size(), 1u);
  int cap = nlohmann::json::parse(limits[0])["max_connections"];
  ASSERT_GE(cap, 1);
  ASSERT_LE(cap, 32) << "the lowered limit should give a small cap";
  ASSERT_NE(HttpRequestOnceListening(port, "GET", "/health"), "");

  // Every connection the cap allows is an upload that stalls once the daemon has asked for its
  // body.
  std::vector<std::unique_ptr<Connection>> uploads;
  for (int i = 0; i < cap; ++i) {
    auto c = std::make_unique<Connection>(port, 10s);
    ASSERT_TRUE(c->Send("POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                        "Content-Length: 1000\r\n\r\n"))
        << i;
    ASSERT_EQ(c->ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n") << i;
    ASSERT_TRUE(c->Send("{\"name\":")) << i;
    uploads.push_back(std::move(c));
  }

  // A new client is still answered, well before the stalled uploads' own time-out could free a
  // place.
  Connection health(port, 5s);
  ASSERT_TRUE(health.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n"));
  std::string answer = health.ReadToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;

  // The stop does not wait for the uploads that are left.
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(15s), 0) << proc.Output();
  EXPECT_TRUE(proc.LogLines("daemon stopped with error").empty()) << proc.Output();
}

}  // namespace
}  // namespace lurvik::testutil
