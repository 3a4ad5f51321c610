// Prints the API's route table, one "METHOD PATTERN" line per route, as the router registers it.
// The description check (openapi_test.py) compares docs/openapi.yaml with this list.
#include <cstdio>

#include "api/router.h"

int main() {
  for (const auto& [method, pattern] : lurvik::api::RouteTable()) {
    std::printf("%s %s\n", method.c_str(), pattern.c_str());
  }
  return 0;
}
