// The "host:port" form of a listen address, split the one way both the listener and the
// local-request guard read it. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lurvik::core {

struct HostPort {
  std::string host;        // without brackets; "" means every interface
  std::string port;        // as written; not checked to be a number
  bool bracketed = false;  // written as "[host]:port", as an IPv6 address must be
};

// Splits "host:port", "[v6]:port" or ":port". Fails with "address <addr>: missing port in
// address", "... too many colons in address", "... missing ']' in address" or "... unexpected
// bracket in address" for anything else.
Result<HostPort> SplitHostPort(std::string_view addr);

}  // namespace lurvik::core
