// Server: the daemon's HTTP/1.1 listener. It accepts TCP connections on one address, serves each
// on a thread of its own (keep-alive, requests one after another) and hands every request to one
// Handler, which may block. A request's header must arrive within the header time-out and fit in
// kMaxHeaderBytes; a kept-alive connection may wait for its next request for the idle time-out;
// a body that stops arriving, or an answer the client stops taking, ends the connection after the
// progress time-out. At most maxConnections connections are served at once: one beyond the cap
// closes a connection that waits on its client (the one idle the longest, else the one whose
// request or answer has moved no byte for the longest), or is closed at once when every
// connection is inside its handler.
// Nothing that goes wrong on one connection (a malformed or oversized request, an exception)
// reaches another or the process: the connection is answered where it can be and closed.
// Shutdown is graceful: stop accepting, close idle connections and those still sending a request
// at once, let busy ones finish their request (answered with "Connection: close") unless their
// client stops taking the answer, and wait for them within the caller's budget.
// The App owns the Server; all operations are thread-safe, and Serve blocks the calling thread
// while Shutdown is called from another.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "http/message.h"

namespace lurvik::http {

// "http: Server closed": the result of serving once Shutdown was called. Callers treat it as
// success and test it by identity.
const core::Error& ErrServerClosed();

// The most connections served at once. Each holds a thread and a descriptor; a local daemon sees
// a browser's handful and a few scripts, so a few hundred leaves ample room while keeping a flood
// of idle connections from exhausting either.
inline constexpr size_t kMaxConnections = 256;
// How long a kept-alive connection may wait for its next request. Generous, as HTTP/1.1 clients
// expect: they reopen a connection the server closed while idle.
inline constexpr std::chrono::seconds kIdleTimeout{120};
inline constexpr std::chrono::seconds kDefaultHeaderTimeout{5};
// How long a request body may go without a byte arriving, and an answer without the client taking
// a byte. Far beyond any pause of a live client on a local link, and short enough that a stop
// never waits for a stalled one.
inline constexpr std::chrono::seconds kProgressTimeout{10};

struct ServerOptions {
  // How long a request's header may take, counted from the acceptance of the connection for its
  // first request and from the first bytes of each later one.
  std::chrono::nanoseconds headerTimeout = kDefaultHeaderTimeout;
  std::chrono::nanoseconds idleTimeout = kIdleTimeout;
  // No byte of a body read or an answer written for this long ends the connection; zero waits
  // for ever.
  std::chrono::nanoseconds progressTimeout = kProgressTimeout;
  // At least 1.
  size_t maxConnections = kMaxConnections;
  // Where a connection that fails for a reason other than its request (an exception, out of
  // memory) or whose handler fails is reported, once, before it is closed; a client cut off for
  // stalling is reported at debug level.
  core::Logger logger;
};

class Server {
 public:
  // A request whose header section is larger is answered 431; one whose body is larger, 413.
  // Large enough for any header a browser or script sends, and below the 64 KiB that the parser
  // allows a single field, so the limit, not the parser, refuses an oversized one.
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr size_t kMaxBodyBytes = 10 << 20;

  // addr is "host:port": an IPv4 address, an IPv6 address in brackets, a host name, or an empty
  // host for every interface; port 0 asks the system for a free port. Nothing is opened yet.
  Server(std::string addr, Handler handler, ServerOptions options);
  Server(std::string addr, Handler handler,
         std::chrono::nanoseconds headerTimeout = kDefaultHeaderTimeout);
  // Closes the listener and every connection and ends every request context without waiting for
  // handlers still running; those finish on their own threads, which keep what they use alive.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener. Fails with "listen tcp <addr>: bind: address already in use" and the like,
  // or with ErrServerClosed after Shutdown.
  core::Status Listen();
  // The bound address ("127.0.0.1:49152") once Listen succeeded, else the address given.
  std::string Addr() const;
  // The bound port once Listen succeeded, else 0.
  int Port() const;

  // How many connections wait for their next request at this moment. Any thread.
  size_t IdleConnections() const;

  // Accepts and serves connections until Shutdown, then fails with ErrServerClosed (at once when
  // Shutdown came first). Fails with another error when accepting fails for good. Needs Listen.
  core::Status Serve();
  // Listen, then Serve.
  core::Status ListenAndServe();

  // Stops accepting, closes idle connections and those still sending a request, and waits until
  // the requests being handled have been answered and their connections closed; an answer whose
  // client has taken nothing for a second is given up then. Succeeds then;
  // fails with ctx's error when ctx ends first, after ending the context of every request still
  // running (their connections are left to finish or to the end of the process). Later calls to
  // Listen and Serve fail with ErrServerClosed.
  core::Status Shutdown(const core::Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lurvik::http
