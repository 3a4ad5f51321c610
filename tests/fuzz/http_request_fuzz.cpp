// HTTP requests as they arrive on a connection, read by the server's connection loop and passed
// through the guard for local requests. The first byte picks the listen address the guard
// protects; the rest is what the client sends, written to one end of a socket pair whose other
// end the connection serves until the client's end is exhausted. Properties:
//   - a request that reaches the protected handler has a token for a method, a path that starts
//     with "/" (or is "*"), header names that are tokens and values without line breaks or NUL;
//   - on a loopback address it carries exactly one "Host" naming this daemon; unless its method
//     is GET or HEAD it carries no "Sec-Fetch-Site" of another site and no "Origin" but its own;
//   - a plain request (one allowed "Host", neither header) is never refused;
//   - the bytes sent back parse as one answer per request handled, in order (a "100 Continue"
//     may come before one), optionally followed by one 400, 413 or 431 for a request that could
//     not be read, and nothing else; the handler's header, which repeats the decoded path, stays
//     one header line whatever the path holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/local_guard.h"
#include "core/awake_clock.h"
#include "fuzz_check.h"
#include "http/connection.h"
#include "http/tcp.h"

namespace {

using lurvik::http::EqualFold;
using lurvik::http::Request;
using lurvik::http::Response;

struct Listen {
  std::string_view addr;
  int listeningPort;  // 0: the address's own
  // The "Host" values the guard must let through; empty beyond loopback, where any IP literal
  // and "localhost" pass.
  std::vector<std::string_view> hosts;
};

const std::array<Listen, 4> kListens = {{
    {"127.0.0.1:9480", 0, {"localhost:9480", "127.0.0.1:9480", "[::1]:9480"}},
    {"[::1]:80",
     0,
     {"localhost:80", "127.0.0.1:80", "[::1]:80", "localhost", "127.0.0.1", "[::1]"}},
    {"localhost:0", 8080, {"localhost:8080", "127.0.0.1:8080", "[::1]:8080", "localhost:0"}},
    {"0.0.0.0:9480", 0, {}},
}};

constexpr std::string_view kPathHeader = "X-Seen-Path";

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != s.npos) {
      return false;
    }
  }
  return true;
}

// Beyond loopback: "localhost" or an IP literal, with or without a port.
bool anyAddressHost(std::string_view value) {
  std::string_view host = value;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == host.npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.size() < 2 || rest[0] != ':' || rest.size() > 6 ||
                          rest.substr(1).find_first_not_of("0123456789") != rest.npos)) {
      return false;
    }
    std::string inner(host.substr(1, close - 1));
    in6_addr v6{};
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
  }
  size_t colon = host.find(':');
  if (colon != host.npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
      return false;
    }
    host = host.substr(0, colon);
  }
  if (EqualFold(host, "localhost")) return true;
  std::string text(host);
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

bool hostAllowed(const Listen& listen, const Request& req) {
  std::vector<std::string_view> hosts = req.headers.Values("Host");
  if (hosts.size() != 1) return false;
  if (listen.hosts.empty()) return anyAddressHost(hosts.front());
  for (std::string_view h : listen.hosts) {
    if (EqualFold(h, hosts.front())) return true;
  }
  return false;
}

bool crossSite(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  for (std::string_view v : req.headers.Values("Sec-Fetch-Site")) {
    if (EqualFold(v, "cross-site") || EqualFold(v, "same-site")) return true;
  }
  std::vector<std::string_view> hosts = req.headers.Values("Host");
  for (std::string_view origin : req.headers.Values("Origin")) {
    if (hosts.size() != 1 || hosts.front().empty() ||
        !EqualFold(origin, "http://" + std::string(hosts.front()))) {
      return true;
    }
  }
  return false;
}

void checkRequestShape(const Request& req) {
  FUZZ_CHECK(isToken(req.method), "method {:?}", req.method);
  FUZZ_CHECK(req.path == "*" || req.path.starts_with('/'), "path {:?} of {:?}", req.path,
             req.target);
  for (const auto& f : req.headers) {
    FUZZ_CHECK(isToken(f.name), "header name {:?}", f.name);
    FUZZ_CHECK(f.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
               "header value {:?}", f.value);
  }
}

class Hooks : public lurvik::http::ConnectionHooks {
 public:
  bool BeginRequest() override { return true; }
  bool BeginHandling() override { return true; }
  void InHandler(bool) override {}
  bool Closing() const override { return false; }
  bool EndRequest() override { return true; }
};

// Feeds `in` to fd, then half-closes it, while collecting everything that comes back until the
// other end closes its sending side. Both at once, so neither side can fill up and wait forever.
std::string exchange(int fd, std::string_view in) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  size_t sent = 0;
  bool writing = true;
  if (in.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == in.size()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16 * 1024];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  return out;
}

struct Handled {
  std::string method;
  int status;
};

void checkAnswers(std::string_view out, const std::vector<Handled>& handled) {
  namespace bhttp = boost::beast::http;
  size_t next = 0;
  bool readError = false;
  while (!out.empty()) {
    FUZZ_CHECK(!readError, "{} bytes after the answer to an unreadable request", out.size());
    bool answersHead = next < handled.size() && handled[next].method == "HEAD";
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.skip(answersHead);
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
    FUZZ_CHECK(!ec && parser.is_done(), "answer {} does not parse ({}): {:?}", next, ec.message(),
               out.substr(0, 300));
    out.remove_prefix(used);
    const auto& res = parser.get();
    int status = static_cast<int>(res.result_int());
    if (status == 100) continue;
    if (next == handled.size()) {
      FUZZ_CHECK(status == 400 || status == 413 || status == 431, "unexpected answer {}", status);
      readError = true;
      continue;
    }
    FUZZ_CHECK(status == handled[next].status, "answer {} has status {}, the handler gave {}", next,
               status, handled[next].status);
    if (status == 200) {
      size_t seen = 0;
      for (const auto& f : res) {
        if (EqualFold(f.name_string(), kPathHeader)) ++seen;
        FUZZ_CHECK(EqualFold(f.name_string(), kPathHeader) ||
                       EqualFold(f.name_string(), "Content-Length") ||
                       EqualFold(f.name_string(), "Date") ||
                       EqualFold(f.name_string(), "Connection"),
                   "answer {} has a header line {:?} nobody set", next, f.name_string());
      }
      FUZZ_CHECK(seen == 1, "answer {} has {} path header lines", next, seen);
    }
    ++next;
  }
  FUZZ_CHECK(next == handled.size(), "{} answers for {} requests", next, handled.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Listen& listen = kListens[data[0] % kListens.size()];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  bool reached = false;
  lurvik::http::Handler inner = [&](const Request& req) {
    reached = true;
    checkRequestShape(req);
    FUZZ_CHECK(hostAllowed(listen, req), "host {:?} reached the handler", req.headers.Get("Host"));
    FUZZ_CHECK(!crossSite(req), "{} from another site reached the handler", req.method);
    Response res;
    res.headers.Add(std::string(kPathHeader), req.path);
    res.body = "ok\n";
    return res;
  };
  std::function<int()> port;
  if (listen.listeningPort > 0) port = [p = listen.listeningPort] { return p; };
  lurvik::http::Handler guarded =
      lurvik::api::GuardLocalRequests(inner, std::string(listen.addr), port);

  std::vector<Handled> handled;
  lurvik::http::Handler outer = [&](const Request& req) {
    reached = false;
    Response res = guarded(req);
    handled.push_back({req.method, res.status});
    bool plain = hostAllowed(listen, req) && !req.headers.Has("Origin") &&
                 !req.headers.Has("Sec-Fetch-Site");
    FUZZ_CHECK(!plain || reached, "a plain {} request was refused with {}", req.method, res.status);
    FUZZ_CHECK(reached || res.status == 403, "refused with {}", res.status);
    return res;
  };

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair: errno {}", errno);
  std::string answers;
  std::thread client([&] { answers = exchange(fds[1], stream); });
  {
    lurvik::http::Socket server(fds[0]);
    lurvik::http::ConnectionConfig config;
    config.handler = &outer;
    config.headerTimeout = std::chrono::seconds(30);
    config.idleTimeout = std::chrono::seconds(30);
    config.maxHeaderBytes = 8 * 1024;
    config.maxBodyBytes = 64 * 1024;
    Hooks hooks;
    lurvik::http::ServeConnection(server, "127.0.0.1:50000", lurvik::core::AwakeClock::now(),
                                  lurvik::core::Context::Background(), config, hooks);
  }
  client.join();
  ::close(fds[1]);
  checkAnswers(answers, handled);
  return 0;
}
