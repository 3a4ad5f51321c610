// A guard for an API without authentication that listens on the local machine: it keeps web pages
// of other sites from reaching it through the user's browser. Two checks run before the wrapped
// handler sees a request:
//   1. The "Host" header must name this daemon. On a loopback address that is "localhost:PORT",
//      "127.0.0.1:PORT", "[::1]:PORT" or the configured address itself (PORT is the listening
//      port; without a port only where the port is 80). On any other address, the wildcard
//      included, it is an IP literal, "localhost" or the configured host, each with or without a
//      port. Anything else, a missing, repeated or empty header included, gets 403
//      {"error":"forbidden_host"}. This defeats DNS rebinding, where a foreign name is made to
//      resolve to the daemon's address.
//   2. A request with a method other than GET and HEAD gets 403 {"error":"forbidden_origin"} when
//      its "Sec-Fetch-Site" is "cross-site" or "same-site", or when it carries an "Origin" other
//      than "http://" followed by its own "Host". Requests with neither header (command-line
//      clients) pass; the "Content-Type" is not examined. No CORS header is ever sent.
// Names are compared as text and never resolved. The wrapper is stateless and thread-safe; wrap
// the outermost handler (web front included) with it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace lurvik::api {

// Wraps next with both checks. addr is the configured listen address ("127.0.0.1:9480"); its host
// decides whether the Host check applies. listeningPort, when given and above 0, gives the port
// actually listened on (for an address with port 0); otherwise the port is the address's own.
// True when addr ("host:port") names a loopback host: "localhost", 127.0.0.0/8 or ::1. False for
// the wildcard (an empty host, "0.0.0.0", "[::]") and every other address.
bool IsLoopbackAddr(std::string_view addr);

http::Handler GuardLocalRequests(http::Handler next, std::string addr,
                                 std::function<int()> listeningPort = {});

}  // namespace lurvik::api
