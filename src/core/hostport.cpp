#include "core/hostport.h"

namespace lurvik::core {

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", addr, why)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  bool bracketed = !addr.empty() && addr[0] == '[';
  if (bracketed) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(addr[close + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    host = addr.substr(1, close - 1);
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  std::string_view port = addr.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(port), bracketed};
}

}  // namespace lurvik::core
