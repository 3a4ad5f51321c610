// The route table: method and path-pattern routing over plain Requests. A pattern is a path of
// literal segments and "{name}" segments; a "{name}" segment matches exactly one non-empty path
// segment. Paths match exactly: letter case counts and a trailing slash is a different path.
// Routes are added while the router is assembled; afterwards Serve only reads the table, so it is
// safe from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/frame.h"

namespace lurvik::api {

class Mux {
 public:
  // Registers endpoint for method on pattern. Registering the same method and pattern twice keeps
  // the later endpoint.
  void Handle(std::string_view method, std::string_view pattern, Endpoint endpoint);

  // Answers request: a method outside the nine standard ones gets 405 without "Allow"; a path
  // that matches a pattern runs its endpoint for the method, or gets 405 with one "Allow" line per
  // registered method; any other path gets the plain 404. Fills request.params on a match.
  http::Response Serve(const Dependencies& deps, RouteRequest& request) const;

  // Every registered method and pattern as (method, pattern) pairs: patterns in the order they
  // were first registered, each pattern's methods in theirs. This is what Serve routes, so the
  // API's description is checked against it.
  std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, Endpoint>> methods;
  };

  // Whether path matches route; on a match params receives the "{name}" values.
  static bool match(const Route& route, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params);

  std::vector<Route> routes_;
};

}  // namespace lurvik::api
