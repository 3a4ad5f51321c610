// The endpoints of the route table, one function per route, for NewRouter to register and for
// tests to reach the shared helpers through. Each answers one routed request using only the
// router's copy of the Dependencies; none holds state or locks.
#pragma once

#include "api/frame.h"

namespace lurvik::api {

// GET /health
http::Response handleHealth(const Dependencies& deps, const RouteRequest& request);

// Jobs.
http::Response handleListJobs(const Dependencies& deps, const RouteRequest& request);
http::Response handleCreateJob(const Dependencies& deps, const RouteRequest& request);
http::Response handleGetJob(const Dependencies& deps, const RouteRequest& request);
http::Response handleReplaceJob(const Dependencies& deps, const RouteRequest& request);
http::Response handlePauseJob(const Dependencies& deps, const RouteRequest& request);
http::Response handleResumeJob(const Dependencies& deps, const RouteRequest& request);
http::Response handleDeleteJob(const Dependencies& deps, const RouteRequest& request);
http::Response handleRunJobNow(const Dependencies& deps, const RouteRequest& request);
http::Response handleCancelRunningJob(const Dependencies& deps, const RouteRequest& request);

// Runs. "id" names a job in the "/jobs/" paths and a run in the "/runs/" paths; every deletion
// goes through the maintenance service. The output answer is the run's output file when it reads
// whole, else its stored tail, as "text/plain; charset=utf-8" (404 and 500 stay JSON).
http::Response handlePurgeJobRuns(const Dependencies& deps, const RouteRequest& request);
http::Response handleListRuns(const Dependencies& deps, const RouteRequest& request);
http::Response handleListJobRuns(const Dependencies& deps, const RouteRequest& request);
http::Response handleGetRun(const Dependencies& deps, const RouteRequest& request);
http::Response handleDeleteRun(const Dependencies& deps, const RouteRequest& request);
http::Response handleGetRunOutput(const Dependencies& deps, const RouteRequest& request);

// Settings, storage and maintenance. PUT /settings/retention applies the output-log cap at once;
// a shorter retention waits for the maintenance worker's next purge.
http::Response handleStorageUsage(const Dependencies& deps, const RouteRequest& request);
http::Response handlePurgeRuns(const Dependencies& deps, const RouteRequest& request);
http::Response handleUpdateRetention(const Dependencies& deps, const RouteRequest& request);
http::Response handleGetSettings(const Dependencies& deps, const RouteRequest& request);
http::Response handleUpdateAlerts(const Dependencies& deps, const RouteRequest& request);

// Alert rules, test alert and alert history. PUT /settings/alert-rules replaces the whole set (a
// member left out takes its default) and answers 400 with a snake_case code for a value out of
// range; POST /settings/alerts/test answers each configured channel's outcome in words; GET
// /settings/alerts/history answers the latest 20 events of the "alerts" category, newest first.
http::Response handleGetAlertRules(const Dependencies& deps, const RouteRequest& request);
http::Response handleUpdateAlertRules(const Dependencies& deps, const RouteRequest& request);
http::Response handleSendTestAlert(const Dependencies& deps, const RouteRequest& request);
http::Response handleAlertHistory(const Dependencies& deps, const RouteRequest& request);

// GET /schedule/next?schedule=&timezone=&count=: the next activations (count defaults to 5 and is
// capped at 50) of a schedule in a zone, checked as a job's schedule and zone are, each as
// {"at": UTC to the second, "in_zone": the zone's wall clock with its offset}. Read-only.
http::Response handleScheduleNext(const Dependencies& deps, const RouteRequest& request);

}  // namespace lurvik::api
