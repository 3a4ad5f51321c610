// A load client for the daemon's connection handling, driven by bench/connections/run.sh. It
// speaks just enough HTTP/1.1 (GET, keep-alive, Content-Length bodies) over non-blocking sockets
// to 127.0.0.1, so that one process can hold a thousand connections at once.
//   conn_load load <port> <connections> <requests>
//       Opens the connections, sends the requests over them one after another per connection
//       (keep-alive), reconnecting any the server closes, then closes them all. Prints the
//       answers by status, the reconnections and the elapsed time.
//   conn_load idle <port> <connections> <probes>
//       Opens the connections and sends one request on each so that they sit idle as kept-alive
//       connections, then sends <probes> GET /health requests on fresh connections while they are
//       open, printing each probe's status and time, and how many idle connections the server
//       closed to make room.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGiveUp = std::chrono::seconds(60);

// GET /health with the Host header the daemon expects on loopback; set once the port is known.
std::string healthRequest;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Parses one complete answer at the front of buf: its status, and how many bytes it took.
// Returns false while the answer is incomplete.
bool parseAnswer(const std::string& buf, int* status, size_t* used) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  *status = std::atoi(buf.c_str() + 9);
  size_t length = 0;
  size_t at = buf.find("Content-Length: ");
  if (at != std::string::npos && at < end)
    length = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
  if (buf.size() < end + 4 + length) return false;
  *used = end + 4 + length;
  return true;
}

struct Conn {
  int fd = -1;
  std::string in;
  int sent = 0;      // requests sent and not yet answered (0 or 1)
  int answered = 0;  // answers on this connection
};

// Sends one GET /health on a fresh connection and waits for the answer: the status, or 0.
int probe(int port, double* ms) {
  auto start = Clock::now();
  int fd = connectTo(port);
  int status = 0;
  if (fd >= 0 && ::send(fd, healthRequest.data(), healthRequest.size(), MSG_NOSIGNAL) > 0) {
    std::string in;
    while (Clock::now() - start < kGiveUp) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<size_t>(n));
      size_t used;
      if (parseAnswer(in, &status, &used)) break;
    }
  }
  if (fd >= 0) ::close(fd);
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return status;
}

// Drives conns until total answers have arrived (or, with total 0, until each has one answer).
// A connection the server closes is reopened while answers are still wanted.
struct Driver {
  int port;
  std::vector<Conn> conns;
  std::map<int, long> byStatus;
  long reconnects = 0;
  long answered = 0;
  long sentTotal = 0;

  void reopen(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c = Conn{};
    c.fd = connectTo(port);
  }

  // Runs until want answers arrived or kGiveUp; perConnection limits each connection to one.
  void run(long want, bool onePerConnection) {
    auto start = Clock::now();
    std::vector<pollfd> fds(conns.size());
    while (answered < want && Clock::now() - start < kGiveUp) {
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        bool done = onePerConnection && c.answered > 0;
        if (c.fd < 0 && !done) reopen(c);
        if (c.fd >= 0 && c.sent == 0 && !done && sentTotal < want) {
          if (::send(c.fd, healthRequest.data(), healthRequest.size(), MSG_NOSIGNAL) > 0) {
            c.sent = 1;
            ++sentTotal;
          } else {
            ++reconnects;
            reopen(c);
          }
        }
        fds[i] = {c.fd, static_cast<short>(c.sent ? POLLIN : 0), 0};
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < conns.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = conns[i];
        char chunk[4096];
        ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          if (n < 0 && errno == EAGAIN) continue;
          // Closed by the server: the request in flight, if any, is sent again.
          if (c.sent) --sentTotal;
          ++reconnects;
          reopen(c);
          continue;
        }
        c.in.append(chunk, static_cast<size_t>(n));
        int status;
        size_t used;
        while (parseAnswer(c.in, &status, &used)) {
          c.in.erase(0, used);
          c.sent = 0;
          ++c.answered;
          ++answered;
          ++byStatus[status];
        }
      }
    }
  }

  void closeAll() {
    for (Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
  }

  // How many connections the server has closed since they went idle.
  long closedByServer() {
    long closed = 0;
    for (Conn& c : conns) {
      char b;
      if (c.fd < 0 || ::recv(c.fd, &b, 1, MSG_PEEK) == 0) ++closed;
    }
    return closed;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: conn_load load|idle <port> <connections> <requests|probes>\n");
    return 2;
  }
  std::string mode = argv[1];
  Driver d;
  d.port = std::atoi(argv[2]);
  healthRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port) + "\r\n\r\n";
  int connections = std::atoi(argv[3]);
  long count = std::atol(argv[4]);
  d.conns.resize(static_cast<size_t>(connections));
  auto start = Clock::now();
  for (Conn& c : d.conns) c.fd = connectTo(d.port);

  if (mode == "load") {
    d.run(count, /*onePerConnection=*/false);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    d.closeAll();
    std::printf("load: %d connections, %ld answers in %.2f s, %ld reconnections;", connections,
                d.answered, secs, d.reconnects);
    for (auto [status, n] : d.byStatus) std::printf(" %d x%ld", status, n);
    std::printf("\n");
    return d.answered == count ? 0 : 1;
  }
  d.run(connections, /*onePerConnection=*/true);
  std::printf("idle: %d connections opened, %ld answered once\n", connections, d.answered);
  int failures = 0;
  for (long i = 0; i < count; ++i) {
    double ms;
    int status = probe(d.port, &ms);
    std::printf("idle: probe %ld GET /health -> %d in %.1f ms\n", i + 1, status, ms);
    if (status != 200) ++failures;
  }
  std::printf("idle: %ld of the idle connections were closed by the server to make room\n",
              d.closedByServer());
  d.closeAll();
  return failures == 0 ? 0 : 1;
}
