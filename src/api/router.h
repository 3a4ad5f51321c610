// The API's HTTP handler: NewRouter assembles the middleware chain (request identifier, fault
// recovery, client address) and the route table over a copy of the Dependencies record. Every
// path it serves is relative to where the web front mounts it (the server root and "/api"). The
// handler is built once and may be called from any number of threads at once; its only mutable
// state is the request-identifier counter.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/dependencies.h"
#include "http/message.h"

namespace lurvik::api {

// The handler serving every API route. deps is copied; what its pointers name must outlive the
// handler.
http::Handler NewRouter(const Dependencies& deps);

// The route table that NewRouter registers, as (method, pattern) pairs in registration order. It
// is read from a router built the same way, so it cannot differ from what is served.
std::vector<std::pair<std::string, std::string>> RouteTable();

}  // namespace lurvik::api
