#include "api/local_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "api/frame.h"
#include "core/hostport.h"

namespace lurvik::api {

namespace {

struct ListenAddr {
  std::string host;  // without brackets
  bool ipv6 = false;
  int port = 0;  // 0 when missing or not a number
};

std::optional<ListenAddr> splitAddr(std::string_view addr) {
  auto hp = core::SplitHostPort(addr);
  if (!hp) return std::nullopt;
  ListenAddr out{hp->host, hp->bracketed};
  std::string_view port = hp->port;
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec == std::errc() && end == port.data() + port.size() && p >= 0 && p <= 65535) out.port = p;
  return out;
}

bool isLoopbackHost(const ListenAddr& a) {
  if (http::EqualFold(a.host, "localhost")) return true;
  in_addr v4{};
  if (!a.ipv6 && inet_pton(AF_INET, a.host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (a.ipv6 && inet_pton(AF_INET6, a.host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Splits a "Host" value into its host and port parts; the port part is empty when there is none.
// False when the port is present but not a number, or brackets do not enclose the whole host.
bool splitHostHeader(std::string_view value, std::string_view* host, std::string_view* port) {
  *port = {};
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    *host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      *port = rest.substr(1);
      if (port->empty()) return false;
    }
  } else {
    size_t colon = value.find(':');
    *host = value.substr(0, colon);
    if (colon != std::string_view::npos) {
      *port = value.substr(colon + 1);
      if (port->empty()) return false;
    }
  }
  if (port->size() > 5) return false;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
  }
  return !host->empty();
}

// True for an IPv4 literal ("192.168.1.5") or a bracketed IPv6 literal ("[fe80::1]").
bool isIPLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
  }
  std::string text(host);
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

struct Guard {
  http::Handler next;
  std::string addr;
  std::optional<ListenAddr> listen;
  bool loopback = false;
  std::function<int()> listeningPort;

  int port() const {
    if (listeningPort) {
      if (int p = listeningPort(); p > 0) return p;
    }
    return listen ? listen->port : 0;
  }

  bool hostAllowed(std::string_view host) const {
    if (host.empty()) return false;
    int p = port();
    std::string suffix = ":" + std::to_string(p);
    std::vector<std::string> allowed = {"localhost" + suffix, "127.0.0.1" + suffix,
                                        "[::1]" + suffix, addr};
    if (p == 80) {
      allowed.insert(allowed.end(), {"localhost", "127.0.0.1", "[::1]"});
      if (listen && !listen->host.empty()) {
        allowed.push_back(listen->ipv6 ? "[" + listen->host + "]" : listen->host);
      }
    }
    for (const std::string& a : allowed) {
      if (http::EqualFold(host, a)) return true;
    }
    return false;
  }

  // Beyond loopback the daemon may be reached under any of the machine's addresses, so any IP
  // literal passes, with any port; a name passes only when it is "localhost" or the configured
  // host. A rebinding attack needs a name of its own, and that name is refused.
  bool hostAllowedBeyondLoopback(std::string_view value) const {
    std::string_view host, port;
    if (!splitHostHeader(value, &host, &port)) return false;
    if (isIPLiteral(host) || http::EqualFold(host, "localhost")) return true;
    return listen && !listen->host.empty() && !listen->ipv6 && http::EqualFold(host, listen->host);
  }

  static bool crossSiteFetch(const http::Headers& headers) {
    for (std::string_view v : headers.Values("Sec-Fetch-Site")) {
      if (http::EqualFold(v, "cross-site") || http::EqualFold(v, "same-site")) return true;
    }
    return false;
  }

  static bool foreignOrigin(const http::Headers& headers, std::string_view host) {
    std::string own = "http://" + std::string(host);
    for (std::string_view v : headers.Values("Origin")) {
      if (host.empty() || !http::EqualFold(v, own)) return true;
    }
    return false;
  }

  http::Response serve(const http::Request& req) const {
    std::vector<std::string_view> hosts = req.headers.Values("Host");
    std::string_view host = hosts.size() == 1 ? hosts.front() : std::string_view();
    bool allowed =
        hosts.size() == 1 && (loopback ? hostAllowed(host) : hostAllowedBeyondLoopback(host));
    if (!allowed) return writeError(403, "forbidden_host");
    if (req.method != "GET" && req.method != "HEAD" &&
        (crossSiteFetch(req.headers) || foreignOrigin(req.headers, host))) {
      return writeError(403, "forbidden_origin");
    }
    return next(req);
  }
};

}  // namespace

http::Handler GuardLocalRequests(http::Handler next, std::string addr,
                                 std::function<int()> listeningPort) {
  auto guard = std::make_shared<Guard>();
  guard->next = std::move(next);
  guard->listen = splitAddr(addr);
  guard->loopback = guard->listen && isLoopbackHost(*guard->listen);
  guard->addr = std::move(addr);
  guard->listeningPort = std::move(listeningPort);
  return [guard](const http::Request& req) { return guard->serve(req); };
}

bool IsLoopbackAddr(std::string_view addr) {
  auto listen = splitAddr(addr);
  return listen && isLoopbackHost(*listen);
}

}  // namespace lurvik::api
