// Server: the daemon's HTTP/1.1 listener. It accepts TCP connections on one address, serves each
// on a thread of its own (keep-alive, requests one after another) and hands every request to one
// Handler, which may block. A request's header must arrive within the header time-out; nothing
// else is timed (bodies, answers and idle keep-alive connections take as long as they take).
// Shutdown is graceful: stop accepting, close idle connections at once, let busy ones finish
// their request (answered with "Connection: close"), and wait for them within the caller's budget.
// The App owns the Server; all operations are thread-safe, and Serve blocks the calling thread
// while Shutdown is called from another.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "http/message.h"

namespace lurvik::http {

// "http: Server closed": the result of serving once Shutdown was called. Callers treat it as
// success and test it by identity.
const core::Error& ErrServerClosed();

class Server {
 public:
  static constexpr std::chrono::seconds kDefaultHeaderTimeout{5};
  // A request whose header is larger is answered 431; one whose body is larger, 413.
  static constexpr size_t kMaxHeaderBytes = 1 << 20;
  static constexpr size_t kMaxBodyBytes = 10 << 20;

  // addr is "host:port": an IPv4 address, an IPv6 address in brackets, a host name, or an empty
  // host for every interface; port 0 asks the system for a free port. Nothing is opened yet.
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

  // Accepts and serves connections until Shutdown, then fails with ErrServerClosed (at once when
  // Shutdown came first). Fails with another error when accepting fails for good. Needs Listen.
  core::Status Serve();
  // Listen, then Serve.
  core::Status ListenAndServe();

  // Stops accepting, closes idle connections, and waits until the requests in progress have been
  // answered and their connections closed. Succeeds then; fails with ctx's error when ctx ends
  // first, after ending the context of every request still running (their connections are left
  // to finish or to the end of the process). Later calls to Listen and Serve fail with
  // ErrServerClosed.
  core::Status Shutdown(const core::Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lurvik::http
