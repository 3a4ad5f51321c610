#include "api/mux.h"

#include <algorithm>
#include <array>

namespace lurvik::api {

namespace {

constexpr std::array<std::string_view, 9> kKnownMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

// The segments of a path or pattern after its leading "/" ("/" gives one empty segment).
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isParam(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

http::Response emptyStatus(int status) {
  http::Response res;
  res.status = status;
  return res;
}

}  // namespace

void Mux::Handle(std::string_view method, std::string_view pattern, Endpoint endpoint) {
  auto route = std::find_if(routes_.begin(), routes_.end(),
                            [&](const Route& r) { return r.pattern == pattern; });
  if (route == routes_.end()) {
    Route r;
    r.pattern = std::string(pattern);
    for (std::string_view s : splitPath(pattern)) r.segments.emplace_back(s);
    routes_.push_back(std::move(r));
    route = routes_.end() - 1;
  }
  for (auto& [m, e] : route->methods) {
    if (m == method) {
      e = endpoint;
      return;
    }
  }
  route->methods.emplace_back(std::string(method), endpoint);
}

bool Mux::match(const Route& route, std::string_view path,
                std::vector<std::pair<std::string, std::string>>* params) {
  if (path.empty() || path.front() != '/') return false;
  std::vector<std::string_view> parts = splitPath(path);
  if (parts.size() != route.segments.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (isParam(seg)) {
      if (parts[i].empty()) return false;
      found.emplace_back(seg.substr(1, seg.size() - 2), std::string(parts[i]));
    } else if (seg != parts[i]) {
      return false;
    }
  }
  *params = std::move(found);
  return true;
}

http::Response Mux::Serve(const Dependencies& deps, RouteRequest& request) const {
  const std::string& method = request.http.method;
  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), method) == kKnownMethods.end()) {
    return emptyStatus(405);
  }
  for (const Route& route : routes_) {
    if (!match(route, request.http.path, &request.params)) continue;
    for (const auto& [m, endpoint] : route.methods) {
      if (m == method) return endpoint(deps, request);
    }
    http::Response res = emptyStatus(405);
    for (const auto& [m, endpoint] : route.methods) res.headers.Add("Allow", m);
    return res;
  }
  return http::NotFound();
}

std::vector<std::pair<std::string, std::string>> Mux::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Route& route : routes_) {
    for (const auto& [m, endpoint] : route.methods) out.emplace_back(m, route.pattern);
  }
  return out;
}

}  // namespace lurvik::api
