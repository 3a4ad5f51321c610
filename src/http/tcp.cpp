#include "http/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "core/awake_clock.h"
#include "core/sockets.h"
#include "core/syserror.h"

namespace lurvik::http {

namespace {

std::string formatSockaddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves host (empty: every interface) and port for a listener. The result owns the list;
// *chosen points into it.
core::Result<AddrInfoPtr> resolve(const core::HostPort& hp, std::string_view addr,
                                  const addrinfo** chosen) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  const char* host = hp.host.empty() ? nullptr : hp.host.c_str();
  // Every interface means the IPv6 wildcard, which also takes IPv4 where the system allows it;
  // a system without IPv6 gets the IPv4 wildcard.
  hints.ai_family = AF_UNSPEC;
  if (hp.host.empty()) {
    int probe = core::NewStreamSocket(AF_INET6);
    hints.ai_family = probe >= 0 ? AF_INET6 : AF_INET;
    if (probe >= 0) ::close(probe);
  }
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host, hp.port.c_str(), &hints, &list);
  if (rc == 0) {
    AddrInfoPtr owned(list);
    *chosen = list;
    // A name with several addresses listens on the first IPv4 one, as "localhost" is expected to
    // mean 127.0.0.1.
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        *chosen = ai;
        break;
      }
    }
    return owned;
  }
  std::string what = rc == EAI_SERVICE ? "tcp/" + hp.port : hp.host;
  std::string text = rc == EAI_SYSTEM ? core::ErrnoText(errno) : ::gai_strerror(rc);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return core::Fail(core::Errorf("listen tcp {}: lookup {}: {}", addr, what, text));
}

}  // namespace

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatSockaddr(ss);
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatSockaddr(ss);
}

core::Result<Listener> ListenTCP(std::string_view addr) {
  auto hp = core::SplitHostPort(addr);
  if (!hp) return core::Fail(core::Wrap("listen tcp", hp.error()));
  const addrinfo* ai = nullptr;
  auto list = resolve(*hp, addr, &ai);
  if (!list) return core::Fail(list.error());

  auto osFail = [&](std::string_view step, int fd) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return core::Fail(core::Errorf("listen tcp {}: {}: {}", addr, step, core::ErrnoText(err)));
  };
  int fd = core::NewStreamSocket(ai->ai_family);
  if (fd < 0) return osFail("socket", -1);
  int one = 1;
  // Lets a restarted daemon bind while connections of the previous one linger in TIME_WAIT; a
  // port that another socket listens on is still refused.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ai->ai_family == AF_INET6 && hp->host.empty()) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) return osFail("bind", fd);
  if (::listen(fd, SOMAXCONN) != 0) return osFail("listen", fd);
  // Non-blocking, so that the accept loop never blocks on a connection that went away between
  // poll and accept.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return osFail("fcntl", fd);
  return Listener{fd, LocalAddress(fd)};
}

int AcceptConnection(int listenFd) {
  int fd = core::AcceptStream(listenFd);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Socket::Socket(int fd, std::chrono::nanoseconds progressTimeout)
    : fd_(fd), progressTimeout_(progressTimeout) {
  markProgress();
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::markProgress(core::SteadyTime at) {
  lastProgress_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

core::SteadyTime Socket::markProgress() {
  auto now = core::AwakeClock::now();
  markProgress(now);
  return now;
}

std::optional<core::SteadyTime> Socket::progressDeadline(core::SteadyTime from) const {
  if (progressTimeout_ <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return from + std::chrono::duration_cast<core::SteadyTime::duration>(progressTimeout_);
}

int Socket::waitReady(short events, std::optional<core::SteadyTime> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - core::AwakeClock::now();
      if (left <= core::AwakeClock::duration::zero()) return ETIMEDOUT;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    // Ready, or ended (hung up, reset, interrupted): the call that follows tells which.
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return errno;
    // Otherwise the loop re-checks the deadline.
  }
}

ptrdiff_t Socket::Read(void* data, size_t size) {
  std::optional<core::SteadyTime> until = deadline_;
  if (!until) until = progressDeadline(core::AwakeClock::now());
  for (;;) {
    if (until) {
      if (int err = waitReady(POLLIN, until); err != 0) {
        errno = err;
        return -1;
      }
    }
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) markProgress();
    return n;
  }
}

int Socket::WriteAll(std::string_view first, std::string_view second) {
  // Each send takes what the socket has room for without blocking, and the wait for more room is
  // a poll under the progress deadline: a blocking send of a large piece could otherwise sit for
  // ever on a peer that stopped reading, deadline or not.
  const int flags = core::SendNoSignalFlag() | MSG_DONTWAIT;
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                  {const_cast<char*>(second.data()), second.size()}};
  int at = 0;
  // Counted from the start of the write, not from the last read: a long handler in between is no
  // stall of the peer's.
  core::SteadyTime movedAt = core::AwakeClock::now();
  while (at < 2) {
    if (iov[at].iov_len == 0) {
      ++at;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = &iov[at];
    msg.msg_iovlen = 2 - at;
    // Read before the send: the peer may have the bytes, and act on them, before this thread runs
    // again, and the cap compares these times across connections.
    core::SteadyTime sending = core::AwakeClock::now();
    ssize_t n = ::sendmsg(fd_, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int err = waitReady(POLLOUT, progressDeadline(movedAt)); err != 0) return err;
        continue;
      }
      return errno;
    }
    markProgress(sending);
    movedAt = sending;
    for (size_t left = static_cast<size_t>(n); left > 0 && at < 2;) {
      size_t step = std::min(left, iov[at].iov_len);
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + step;
      iov[at].iov_len -= step;
      left -= step;
      if (iov[at].iov_len == 0) ++at;
    }
  }
  return 0;
}

void Socket::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

void Socket::Interrupt(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace lurvik::http
