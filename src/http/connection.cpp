#include "http/connection.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>

#include "core/awake_clock.h"
#include "http/wire.h"

namespace lurvik::http {

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// The synchronous read side of Beast's stream concept over our Socket, so that Beast parses while
// the Socket keeps the deadline and the descriptor.
class SyncStream {
 public:
  explicit SyncStream(Socket& sock) : sock_(sock) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      ptrdiff_t n = sock_.Read(b.data(), b.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
      } else if (errno == ETIMEDOUT) {
        ec = boost::asio::error::timed_out;
      } else {
        ec = error_code(errno, boost::system::system_category());
      }
      return 0;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Socket& sock_;
};

constexpr size_t kReadChunk = 16 * 1024;
// The read buffer of an idle connection shrinks back to this once a large request has passed, so
// that idle connections hold little memory.
constexpr size_t kIdleBufferBytes = 2 * kReadChunk;
// File bodies go out in pieces of this size; a larger piece saves system calls, a smaller one
// memory per busy connection.
constexpr size_t kFileChunk = 64 * 1024;
constexpr std::chrono::milliseconds kLingerTime{500};

// Runs one of Beast's reads and returns its error. The parser throws std::length_error for a
// field name or value longer than it can store; that is an oversized header like any other, and
// answered as one, whatever the header limit in force.
template <class Read>
error_code guardedRead(Read&& read) {
  error_code ec;
  try {
    read(ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  }
  return ec;
}

// Writes the file's bytes after head. Returns 0, or the socket's errno when the client went away
// or stopped taking them, or EIO when the file turned out shorter or could not be read (the
// client then sees the connection end before the announced length).
int writeFileBody(Socket& sock, std::string_view head, const FileBody& file) {
  if (int err = sock.WriteAll(head, {}); err != 0) return err;
  auto chunk = std::make_unique<char[]>(kFileChunk);
  uint64_t sent = 0;
  while (sent < file.size()) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kFileChunk, file.size() - sent));
    ssize_t n = ::pread(file.fd(), chunk.get(), want, static_cast<off_t>(file.offset() + sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EIO;
    if (int err = sock.WriteAll(std::string_view(chunk.get(), static_cast<size_t>(n)), {});
        err != 0) {
      return err;
    }
    sent += static_cast<uint64_t>(n);
  }
  return 0;
}

// A client that stopped sending its body or taking its answer is cut off; a debug line says so,
// since an answer cut short is otherwise only visible to the client.
void noteStalled(const ConnectionConfig& config, const std::string& remoteAddr,
                 std::string_view stage) {
  config.logger.Debug("http client stalled",
                      {{"remote_addr", remoteAddr}, {"stage", std::string(stage)}});
}

bool isParseError(const error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// Answers a request that could not be read, when it deserves an answer, and tells the caller to
// end the connection either way. A client that went away or ran out of time to send its header
// gets nothing, as there is nobody or nothing sensible to answer.
void answerReadError(Socket& sock, const error_code& ec) {
  int status = 0;
  if (ec == bhttp::error::header_limit) {
    status = 431;
  } else if (ec == bhttp::error::body_limit) {
    status = 413;
  } else if (isParseError(ec)) {
    status = 400;
  }
  if (status == 0) return;
  Response res = PlainStatus(status);
  ResponseHead head = FormatResponseHead(res, "", 11, false);
  if (sock.WriteAll(head.text, res.body) != 0) return;
  // The client may still be sending the rest of what was refused. Closing with unread data makes
  // the system reset the connection, and a reset can destroy the answer before the client has
  // read it, so the rest is read and dropped for a moment after the sending side is shut down.
  sock.CloseWrite();
  sock.SetReadDeadline(core::AwakeClock::now() + kLingerTime);
  char scratch[16 * 1024];
  while (sock.Read(scratch, sizeof scratch) > 0) {
  }
}

// Reads, handles and answers one request whose first bytes are in buf. Returns whether the
// connection stays open for another.
bool serveOne(Socket& sock, SyncStream& stream, boost::beast::flat_buffer& buf,
              core::SteadyTime headerDeadline, const std::string& remoteAddr,
              const core::Context& ctx, const ConnectionConfig& config, ConnectionHooks& hooks) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(config.maxHeaderBytes));
  parser.body_limit(config.maxBodyBytes);

  sock.SetReadDeadline(headerDeadline);
  error_code ec = guardedRead([&](error_code& e) { bhttp::read_header(stream, buf, parser, e); });
  if (ec) {
    answerReadError(sock, ec);
    return false;
  }
  // The body has no deadline of its own, only the socket's progress time-out: a large one may take
  // as long as it needs while bytes keep coming.
  sock.SetReadDeadline(std::nullopt);
  auto& msg = parser.get();
  if (!parser.is_done()) {
    if (msg.version() >= 11 &&
        EqualFold(std::string_view(msg[bhttp::field::expect]), "100-continue")) {
      if (sock.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", {}) != 0) return false;
    }
    ec = guardedRead([&](error_code& e) { bhttp::read(stream, buf, parser, e); });
    if (ec) {
      if (ec == boost::asio::error::timed_out) noteStalled(config, remoteAddr, "request body");
      answerReadError(sock, ec);
      return false;
    }
  }

  // From here on the request is being handled, and a graceful shutdown waits for its answer.
  if (!hooks.BeginHandling()) return false;

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!SplitTarget(req.target, &req.path, &req.rawQuery)) {
    answerReadError(sock, bhttp::error::bad_target);
    return false;
  }
  for (const auto& field : msg) {
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  req.remoteAddr = remoteAddr;
  req.context = ctx;
  const unsigned version = msg.version() == 10 ? 10 : 11;
  bool keepAlive = msg.keep_alive();

  Response res;
  std::string fault;
  hooks.InHandler(true);
  try {
    res = (*config.handler)(req);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  hooks.InHandler(false);
  if (fault.empty() && (res.status < 100 || res.status > 999)) {
    fault = "invalid status code " + std::to_string(res.status);
  }
  if (!fault.empty()) {
    // The router recovers from its handlers' faults itself; this is the last line, for a fault
    // that escapes whatever handler the server was given.
    config.logger.Error("http handler fault", {{"remote_addr", remoteAddr}, {"error", fault}});
    res = Response();
    res.status = 500;
    keepAlive = false;
  }
  if (hooks.Closing()) keepAlive = false;

  ResponseHead head = FormatResponseHead(res, req.method, version, keepAlive);
  int err = 0;
  if (head.sendBody && res.bodyFile) {
    err = writeFileBody(sock, head.text, *res.bodyFile);
  } else {
    err = sock.WriteAll(head.text, head.sendBody ? std::string_view(res.body) : "");
  }
  if (err == ETIMEDOUT) noteStalled(config, remoteAddr, "answer");
  return err == 0 && head.keepAlive;
}

}  // namespace

void ServeConnection(Socket& sock, const std::string& remoteAddr, core::SteadyTime acceptedAt,
                     const core::Context& ctx, const ConnectionConfig& config,
                     ConnectionHooks& hooks) {
  boost::beast::flat_buffer buf;
  SyncStream stream(sock);
  bool first = true;
  for (;;) {
    // Idle until the first bytes of the next request arrive (unless a pipelined one is already
    // buffered). A new connection must send its first header within the time-out from its
    // acceptance; a kept-alive one may stay idle for the idle time-out.
    if (buf.size() == 0) {
      if (first) {
        sock.SetReadDeadline(acceptedAt + config.headerTimeout);
      } else {
        sock.SetReadDeadline(core::AwakeClock::now() + config.idleTimeout);
        if (buf.capacity() > kIdleBufferBytes) buf.shrink_to_fit();
      }
      auto space = buf.prepare(kReadChunk);
      ptrdiff_t n = sock.Read(space.data(), space.size());
      if (n <= 0) break;
      buf.commit(static_cast<size_t>(n));
    }
    if (!hooks.BeginRequest()) break;
    core::SteadyTime headerDeadline =
        first ? acceptedAt + config.headerTimeout : core::AwakeClock::now() + config.headerTimeout;
    first = false;
    if (!serveOne(sock, stream, buf, headerDeadline, remoteAddr, ctx, config, hooks)) break;
    if (!hooks.EndRequest()) break;
  }
  sock.CloseWrite();
}

}  // namespace lurvik::http
