// Serving one HTTP/1.1 connection on the calling thread: read a request with Beast (a fresh parser
// each time, the header under its deadline, the body under the socket's progress time-out), run
// the handler on this same thread, write the answer (under the progress time-out too), and go
// round again while both sides keep the connection alive. The server learns through
// ConnectionHooks when the connection waits on its client and when it is busy, which is what a
// graceful shutdown and the connection cap need. Internal to the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "http/message.h"
#include "http/tcp.h"

namespace lurvik::http {

// What a connection tells its server, and asks it. Called on the connection's thread. A
// connection is idle (waiting for the first bytes of a request), reading a request, handling it
// (its handler runs), or writing its answer; the server closes idle and reading connections
// itself when it needs to, lets handled ones finish, and closes one writing its answer only when
// its client stopped taking it.
class ConnectionHooks {
 public:
  virtual ~ConnectionHooks() = default;
  // The first bytes of a request arrived. False when the server has already closed this idle
  // connection: the request is dropped unanswered, as a request racing a keep-alive close is.
  virtual bool BeginRequest() = 0;
  // The request has been read and is about to be handled. False when the server closed the
  // connection while it was still being read: the request is dropped unanswered.
  virtual bool BeginHandling() = 0;
  // The handler starts (true), or has returned (false) and its answer is about to be written.
  virtual void InHandler(bool running) = 0;
  // True once the server is shutting down: answers then carry "Connection: close".
  virtual bool Closing() const = 0;
  // An answer was sent and the connection waits for the next request. False when the server is
  // shutting down: the connection ends instead.
  virtual bool EndRequest() = 0;
};

struct ConnectionConfig {
  const Handler* handler = nullptr;
  // How long the header of a request may take, counted from the acceptance of the connection for
  // its first request and from the first bytes of each later one.
  std::chrono::nanoseconds headerTimeout{};
  // How long a kept-alive connection may wait for the first bytes of its next request.
  std::chrono::nanoseconds idleTimeout{};
  size_t maxHeaderBytes = 0;
  size_t maxBodyBytes = 0;
  // Where a handler's fault and a client that stopped reading or sending are reported.
  core::Logger logger;
};

// Serves requests on sock until the peer or the server ends the connection, a request cannot be
// read, an answer cannot be written, or the connection stays idle past its time-out. Bodies and
// answers are timed by sock's progress time-out. Every request sees ctx as its context.
// Returns with the sending side shut down; the caller closes the socket. Throws only what the
// system throws when it runs out (memory): every request the parser refuses is answered, and a
// handler's exception is answered 500.
void ServeConnection(Socket& sock, const std::string& remoteAddr, core::SteadyTime acceptedAt,
                     const core::Context& ctx, const ConnectionConfig& config,
                     ConnectionHooks& hooks);

}  // namespace lurvik::http
