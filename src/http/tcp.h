// TCP sockets for the HTTP server, over plain POSIX calls: opening the listener for a
// "host:port" address, accepting, and blocking reads and writes on one connection under a read
// deadline or a progress time-out. OS errors are turned into Errors here, in the words a user of
// the daemon sees ("listen tcp 127.0.0.1:9480: bind: address already in use"). Every function is
// thread-safe; a Socket is used by one thread, except that any thread may call Interrupt while
// the owner keeps the descriptor open, and LastProgress while the Socket lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/hostport.h"

namespace lurvik::http {

// "ip:port" for IPv4, "[ip]:port" for IPv6, of a socket's own or peer address.
std::string LocalAddress(int fd);
std::string PeerAddress(int fd);

// A listening socket, non-blocking and close-on-exec.
struct Listener {
  int fd = -1;
  std::string addr;  // the bound address, with the port the system chose for port 0
};

// Opens a listener on addr. An empty host listens on every interface (IPv6 and IPv4 where the
// system allows, else IPv4); a host name listens on its first IPv4 address, else its first one.
// Errors read "listen tcp <addr>: <step>: <os error>".
core::Result<Listener> ListenTCP(std::string_view addr);

// Accepts one pending connection and prepares it: blocking, close-on-exec, no Nagle delay, and no
// SIGPIPE on writes to a closed peer. Returns the descriptor, or -1 with errno set (EAGAIN when
// nothing is pending).
int AcceptConnection(int listenFd);

// One accepted connection in blocking mode. A read waits at most until the read deadline when one
// is set, and otherwise for the progress time-out; a write fails once no byte of it has gone out
// for the progress time-out. A time-out of zero waits for ever.
class Socket {
 public:
  explicit Socket(int fd, std::chrono::nanoseconds progressTimeout = {});
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  void SetReadDeadline(std::optional<core::SteadyTime> deadline) { deadline_ = deadline; }

  // Reads what is available, up to size bytes, waiting for at least one. Returns the count, 0 at
  // the end of the stream, or -1 with errno set (ETIMEDOUT once the read deadline passed, or no
  // byte came within the progress time-out).
  ptrdiff_t Read(void* data, size_t size);
  // Writes every byte of the two pieces (either may be empty), in order. Returns 0 or an errno
  // (ETIMEDOUT when the peer took no byte for the progress time-out).
  int WriteAll(std::string_view first, std::string_view second);

  // When a byte last moved either way, or the Socket was made. Safe from any thread while the
  // owner keeps the Socket.
  core::SteadyTime LastProgress() const {
    return core::SteadyTime(
        core::SteadyTime::duration(lastProgress_.load(std::memory_order_relaxed)));
  }

  // Half-closes the sending side, so that the peer reads the end of the stream after the data
  // already sent.
  void CloseWrite();

  // Ends both directions at once: a blocked Read returns 0 and a blocked write fails. The
  // descriptor stays open until the owner destroys the Socket.
  static void Interrupt(int fd);

 private:
  // Waits until fd_ is ready for events or the deadline passes (none: for ever). Returns 0 when
  // ready or interrupted, or an errno (ETIMEDOUT).
  int waitReady(short events, std::optional<core::SteadyTime> deadline);
  // Records that bytes moved at `at`.
  void markProgress(core::SteadyTime at);
  // Records that a byte moved now, and returns now.
  core::SteadyTime markProgress();
  // from plus the progress time-out; none when there is no time-out.
  std::optional<core::SteadyTime> progressDeadline(core::SteadyTime from) const;

  int fd_;
  const std::chrono::nanoseconds progressTimeout_;
  std::optional<core::SteadyTime> deadline_;
  std::atomic<core::SteadyTime::rep> lastProgress_;
};

}  // namespace lurvik::http
