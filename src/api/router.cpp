#include "api/router.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>

#include "api/handlers.h"
#include "api/listing_cache.h"
#include "api/mux.h"

namespace lurvik::api {

namespace {

// Request identifiers: a prefix drawn once per router and a counter. They only have to be unique
// within the process, and nobody outside sees them.
class RequestIDs {
 public:
  RequestIDs() {
    std::random_device rd;
    prefix_ = fmt::format("{:08x}{:04x}", rd(), rd() & 0xFFFF);
  }
  std::string Next() { return fmt::format("{}-{:06}", prefix_, counter_.fetch_add(1) + 1); }

 private:
  std::string prefix_;
  std::atomic<uint64_t> counter_{0};
};

bool parsesAsIP(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The client address named by the forwarding headers, or "" when they name none. The first
// non-empty header of True-Client-IP, X-Real-IP and X-Forwarded-For (up to its first comma) is
// taken, and used only when it is an IP address.
std::string forwardedClientIP(const http::Headers& headers) {
  std::string ip;
  if (auto v = headers.Get("True-Client-IP"); !v.empty()) {
    ip = v;
  } else if (auto v = headers.Get("X-Real-IP"); !v.empty()) {
    ip = v;
  } else if (auto v = headers.Get("X-Forwarded-For"); !v.empty()) {
    ip = v.substr(0, v.find(','));
  }
  if (ip.empty() || !parsesAsIP(ip)) return {};
  return ip;
}

// Writes what escaped a handler and the current stack to standard error. The stack is the
// recovery point's: by the time an exception is caught its own frames are gone, but the route
// and the exception's text name the fault.
void reportFault(const http::Request& req, const char* what) {
  std::string head =
      fmt::format("api: fault while serving {} {}: {}\n", req.method, req.path, what);
  (void)::write(STDERR_FILENO, head.data(), head.size());
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

http::Response faultAnswer(const http::Request& req) {
  http::Response res;
  res.status = 500;
  // An upgrade request leaves the connection in a state nobody knows; do not reuse it.
  if (req.headers.Get("Connection") == "Upgrade") res.headers.Set("Connection", "close");
  return res;
}

struct Router {
  Dependencies deps;
  Mux mux;
  RequestIDs ids;

  http::Response serve(const http::Request& req) {
    // 1. Request identifier.
    RouteRequest route{req, {}, req.remoteAddr, {}};
    if (auto given = req.headers.Get("X-Request-Id"); !given.empty()) {
      route.requestID = given;
    } else {
      route.requestID = ids.Next();
    }
    // 2. Fault recovery around everything after it.
    try {
      // 3. Client address.
      if (std::string ip = forwardedClientIP(req.headers); !ip.empty()) route.remoteAddr = ip;
      return mux.Serve(deps, route);
    } catch (const std::exception& e) {
      reportFault(req, e.what());
    } catch (...) {
      reportFault(req, "unknown exception");
    }
    return faultAnswer(req);
  }
};

// The router with its middleware state and every route registered.
std::shared_ptr<Router> makeRouter(const Dependencies& deps) {
  auto router = std::make_shared<Router>();
  router->deps = deps;
  router->deps.Listing = std::make_shared<ListingCache>();
  Mux& m = router->mux;

  m.Handle("GET", "/health", handleHealth);

  m.Handle("GET", "/jobs", handleListJobs);
  m.Handle("POST", "/jobs", handleCreateJob);
  m.Handle("GET", "/jobs/{id}", handleGetJob);
  m.Handle("PUT", "/jobs/{id}", handleReplaceJob);
  m.Handle("POST", "/jobs/{id}/pause", handlePauseJob);
  m.Handle("POST", "/jobs/{id}/resume", handleResumeJob);
  m.Handle("DELETE", "/jobs/{id}", handleDeleteJob);
  m.Handle("POST", "/jobs/{id}/run", handleRunJobNow);
  m.Handle("POST", "/jobs/{id}/cancel-running", handleCancelRunningJob);

  m.Handle("POST", "/jobs/{id}/runs/purge", handlePurgeJobRuns);
  m.Handle("GET", "/jobs/{id}/runs", handleListJobRuns);
  m.Handle("GET", "/runs", handleListRuns);
  m.Handle("GET", "/runs/{id}", handleGetRun);
  m.Handle("DELETE", "/runs/{id}", handleDeleteRun);
  m.Handle("GET", "/runs/{id}/output", handleGetRunOutput);

  m.Handle("GET", "/storage/usage", handleStorageUsage);
  m.Handle("POST", "/maintenance/purge", handlePurgeRuns);
  m.Handle("PUT", "/settings/retention", handleUpdateRetention);
  m.Handle("GET", "/settings", handleGetSettings);
  m.Handle("PUT", "/settings/alerts", handleUpdateAlerts);
  m.Handle("GET", "/settings/alert-rules", handleGetAlertRules);
  m.Handle("PUT", "/settings/alert-rules", handleUpdateAlertRules);
  m.Handle("POST", "/settings/alerts/test", handleSendTestAlert);
  m.Handle("GET", "/settings/alerts/history", handleAlertHistory);

  m.Handle("GET", "/schedule/next", handleScheduleNext);

  return router;
}

}  // namespace

http::Handler NewRouter(const Dependencies& deps) {
  auto router = makeRouter(deps);
  return [router](const http::Request& req) { return router->serve(req); };
}

std::vector<std::pair<std::string, std::string>> RouteTable() {
  return makeRouter(Dependencies{})->mux.Routes();
}

}  // namespace lurvik::api
