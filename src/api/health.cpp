// GET /health: whether the database answers, and the running flags of the services.
#include <algorithm>
#include <chrono>

#include "api/handlers.h"
#include "core/rowtime.h"
#include "db/store.h"
#include "version/version.h"

namespace lurvik::api {

namespace {

using namespace std::chrono_literals;

// How long the database may take to answer before the daemon reports itself degraded.
constexpr auto kPingBudget = 1s;

// Borrows the connection and runs a trivial statement on it. While another request holds the one
// connection, the borrow waits and fails when ctx ends.
core::Status ping(const core::Context& ctx, db::Store* store) {
  if (store == nullptr) return core::Fail("no database");
  auto conn = store->Acquire(ctx);
  if (!conn) return core::Fail(conn.error());
  if (auto r = conn->Exec("SELECT 1"); !r) return core::Fail(r.error());
  return {};
}

}  // namespace

http::Response handleHealth(const Dependencies& deps, const RouteRequest& request) {
  auto [ctx, release] = core::WithTimeout(request.context(), kPingBudget);
  bool dbOK = true;
  if (auto st = ping(ctx, deps.Store); !st) {
    dbOK = false;
    deps.Logger.Error("health check db ping failed", {{"error", st.error()}});
  }

  // A wall clock set back since the start would give a negative age; report 0 then.
  auto uptime = std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(
                                                      deps.Clock->Now() - deps.StartedAt));
  // Members in ascending key order, as every object the handlers assemble.
  return writeJSONWith(dbOK ? 200 : 503, [&](core::JsonWriter& w) {
    w.BeginObject();
    w.Key("db").BeginObject().Member("status", dbOK ? "ok" : "down").EndObject();
    if (deps.MaintenanceWorker != nullptr) {
      w.Key("maintenance").BeginObject().Member("running", deps.MaintenanceWorker->Running());
      w.EndObject();
    }
    if (deps.Runner != nullptr) {
      w.Key("runner").BeginObject().Member("running", deps.Runner->Running()).EndObject();
    }
    if (deps.Scheduler != nullptr) {
      w.Key("scheduler")
          .BeginObject()
          .Member("registered_jobs", deps.Scheduler->RegisteredJobs())
          .Member("running", deps.Scheduler->Running())
          .EndObject();
    }
    w.Member("started_at", core::FormatSeconds(deps.StartedAt))
        .Member("status", dbOK ? "ok" : "degraded")
        .Member("uptime_sec", int64_t{uptime.count()})
        .Member("version", version::BuildVersion)
        .EndObject();
  });
}

}  // namespace lurvik::api
