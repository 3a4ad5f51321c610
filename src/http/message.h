// The HTTP messages that handlers see: a Request in, a Response out, and Handler, the function
// between them. These types know nothing of the transport: the server in server.h fills a Request
// from the wire and writes the Response back, and the router, the web front and their tests use
// them directly without sockets. All types are plain values; a Request is shared read-only between
// a handler and whatever it calls, so it may be read from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace lurvik::http {

// An ordered list of header fields. Names keep the letter case they were given and are compared
// without regard to ASCII letter case; a name may occur several times (several "Allow" lines),
// and the order of the fields is kept.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The value of the first field called name, or "" when there is none. The view lives until the
  // Headers are changed or destroyed.
  std::string_view Get(std::string_view name) const;
  // Every value of the fields called name, in order; empty when there is none.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Appends a field, keeping any earlier field of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field called name by one field with this value, placed where the first of them
  // was (at the end when there was none).
  void Set(std::string_view name, std::string value);
  // Removes every field called name.
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True when a and b are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  // The method as sent ("GET", "PROPFIND", ...).
  std::string method;
  // The request target as sent on the request line ("/jobs/x?limit=5").
  std::string target;
  // The path of the target with percent-escapes decoded ("/jobs/x"); "*" for "OPTIONS *".
  std::string path;
  // The query of the target without the "?", still escaped ("limit=5"); "" when there is none.
  std::string rawQuery;
  Headers headers;
  std::string body;
  // The peer's address: "127.0.0.1:50312", or "[::1]:50312" for IPv6.
  std::string remoteAddr;
  // Ends when the server gives up on the request: a shutdown whose budget ran out, or the end of
  // the connection that carried it. Storage and network calls made for the request run under it.
  core::Context context = core::Context::Background();
};

// An answer body that stays in a file until it is sent, so that a large one never sits in memory
// whole. The descriptor is opened once and closed with the last copy of the Response that holds
// it; the server reads it with pread in fixed-size chunks, so it may be sent more than once.
class FileBody {
 public:
  // The regular file at path, whole, with its size at the time of opening; nullptr when it cannot
  // be opened or is not a regular file (a directory, a missing path).
  static std::shared_ptr<const FileBody> Open(const std::string& path);
  // size bytes of the open file fd from offset on; the FileBody takes fd over and closes it.
  static std::shared_ptr<const FileBody> Adopt(int fd, uint64_t offset, uint64_t size);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  // Where in the file the body starts.
  uint64_t offset() const { return offset_; }
  // The number of bytes the answer announces and sends.
  uint64_t size() const { return size_; }

 private:
  FileBody(int fd, uint64_t offset, uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  int fd_;
  uint64_t offset_;
  uint64_t size_;
};

struct Response {
  Response() = default;
  Response(int status, Headers headers = {}, std::string body = {})
      : status(status), headers(std::move(headers)), body(std::move(body)) {}

  int status = 200;
  // Sent as given, in order. The server adds "Content-Length" and "Date" (unless set here) and
  // decides "Connection" itself; "Connection: close" set here closes the connection after the
  // answer.
  Headers headers;
  std::string body;
  // When set, the body is this file's size() bytes from its offset() on instead of body, which is
  // then ignored. A file that turns out shorter than announced ends the connection after what it
  // held.
  std::shared_ptr<const FileBody> bodyFile;

  // The number of body bytes this answer carries.
  uint64_t BodySize() const { return bodyFile ? bodyFile->size() : body.size(); }
};

// Answers one request. Called on a thread of the server that may block (database calls, sleeps);
// several calls run at once, one per busy connection. An exception that escapes it is answered
// with 500 and an empty body, and the connection is closed.
using Handler = std::function<Response(const Request&)>;

// The standard answer for a path nothing serves: 404, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the body "404 page not found\n".
Response NotFound();
// A handler that answers every request with NotFound().
Handler NotFoundHandler();

}  // namespace lurvik::http
