// The terminal client's line to the daemon: every request goes to the API at one address (the
// daemon's LURVIK_ADDR, "127.0.0.1:9480" by default) through the project's HTTP client, with the
// Host header the daemon's guard accepts. A listening wildcard address is reached on the loopback
// interface. Answers that carry the API's error envelope are turned into errors that say what went
// wrong in words, and a daemon that nobody answers for into one line that says how to start it.
// A DaemonClient holds no mutable state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "http/message.h"

namespace lurvik::cli {

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:9480";

// Where a request for the daemon listening at addr ("host:port") goes: the base URL
// ("http://127.0.0.1:9480") and the Host header. An empty host or a wildcard ("0.0.0.0", "[::]")
// becomes the loopback address of its family; a missing port is 9480.
struct Endpoint {
  std::string baseURL;
  std::string host;
};
Endpoint EndpointFor(std::string_view addr);

// Is() by the error of a request that reached no daemon; its message is the whole line for a
// person ("no daemon at ADDR: connection refused, start it with scripts/run.sh or daemon").
const core::Error& ErrNoDaemon();

// The API's error code in words followed by the code itself ("no such job (job_not_found)");
// unknown codes are shown as they are.
std::string ErrorCodeInWords(std::string_view code);

// The error for an answer with a status of 400 or more: the words of its envelope's code, or the
// status when the body holds no envelope ("the daemon answered 405 Method Not Allowed").
core::Error AnswerError(int status, std::string_view body);

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
};

class DaemonClient {
 public:
  explicit DaemonClient(std::string addr, std::chrono::seconds timeout = std::chrono::seconds(30));

  const std::string& Addr() const { return addr_; }

  // Sends one request (path relative to the API root, query included) with body as JSON when it
  // is not empty. Fails with ErrNoDaemon when nobody listens, or with the client's error; any
  // status is an Answer.
  core::Result<Answer> Call(std::string_view method, std::string_view path,
                            std::string body = "") const;

  // Call, then: a status of 400 or more fails with AnswerError, and a JSON body is parsed ("null"
  // for an empty one).
  core::Result<core::Json> CallJSON(std::string_view method, std::string_view path,
                                    std::string body = "") const;

 private:
  std::string addr_;
  Endpoint endpoint_;
  std::chrono::seconds timeout_;
};

}  // namespace lurvik::cli
