// Real HTTP servers on 127.0.0.1 for tests of the outbound client: TestServer answers every request
// through a handler (the daemon's own server underneath) and keeps a copy of each request it saw;
// SilentListener accepts connections in the kernel's backlog and never answers. Header-only so
// that only test binaries that link the HTTP module include it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

namespace lurvik::testutil {

class TestServer {
 public:
  explicit TestServer(http::Handler handler)
      : server_(std::make_unique<http::Server>(
            "127.0.0.1:0", [this, handler = std::move(handler)](const http::Request& req) {
              {
                std::lock_guard lk(mu_);
                requests_.push_back(req);
              }
              return handler(req);
            })) {
    auto listened = server_->Listen();
    if (!listened) ADD_FAILURE() << "listen: " << listened.error().Message();
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~TestServer() {
    // Handlers still waiting on their request's context (a server that never answers) are
    // released when this short budget runs out.
    auto [ctx, cancel] =
        core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
    (void)server_->Shutdown(ctx);
    serving_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port><path>".
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  std::vector<http::Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<http::Request> requests_;  // guarded by mu_
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// Binds a socket to a free port on 127.0.0.1, listening or not; fails the test when it cannot.
inline int BindLoopback(int* port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (listening && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ADD_FAILURE() << "could not bind on 127.0.0.1";
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// Answers every connection with the same raw bytes once the request's header has arrived, then
// closes it: for answers that no well-behaved server gives (a body cut short, a broken header).
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = BindLoopback(&port_, /*listening=*/true);
    serving_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    serving_.join();
    ::close(fd_);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// A socket bound to a port on 127.0.0.1 and held for the object's life, so that nothing else
// takes the port. Listening, it never accepts: connections complete in the kernel's backlog, the
// request is taken and no answer ever comes. Not listening, it refuses every connection.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) { fd_ = BindLoopback(&port_, listening); }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct SilentListener : LoopbackSocket {
  SilentListener() : LoopbackSocket(/*listening=*/true) {}
};

struct RefusingPort : LoopbackSocket {
  RefusingPort() : LoopbackSocket(/*listening=*/false) {}
};

// A server that takes requests and answers none of them while the test runs: each handler waits
// until its request's context ends (the server going away) or 30 s have passed.
class StalledServer {
 public:
  StalledServer()
      : server_([this](const http::Request& req) {
          {
            std::lock_guard lk(mu_);
            ++arrived_;
          }
          cv_.notify_all();
          req.context.WaitFor(std::chrono::seconds(30));
          return http::Response{};
        }) {}

  std::string URL(const std::string& path = "/") const { return server_.URL(path); }
  // Waits until a request has arrived; false when none came within 10 s.
  bool WaitForRequest() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return arrived_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;  // guarded by mu_
  TestServer server_;
};

}  // namespace lurvik::testutil
