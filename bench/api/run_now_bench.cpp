// The time from POST /jobs/{id}/run to the run's "run_started" event, over N runs queued one after
// another on a running daemon. The start is read on this machine's wall clock just before the
// request is sent; the end is the event row's own created_at, stamped by the daemon on the same
// clock, so how often this program looks for the row does not blur the figure. Prints the median,
// the 99th percentile and the largest, in milliseconds.
// Usage: bench_run_now <base URL> <job id> <database file> [runs]
#include <curl/curl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/rowtime.h"

namespace {

using namespace std::chrono_literals;
using lurvik::core::Instant;

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Queues a run now; its id, or "" on failure.
std::string runNow(CURL* curl, const std::string& url) {
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(curl) != CURLE_OK) return "";
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("run_id")) return "";
  return doc["run_id"].get<std::string>();
}

// The created_at of the run's "run_started" event, waiting for it up to 10 s.
std::optional<Instant> startedAt(sqlite3* db, const std::string& runID) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT created_at FROM events WHERE message = 'run_started' AND "
                     "json_extract(meta_json, '$.run_id') = ? ORDER BY rowid DESC LIMIT 1",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, runID.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<Instant> out;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!out && std::chrono::steady_clock::now() < until) {
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      auto parsed =
          lurvik::core::ParseRowTime(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      if (parsed) out = *parsed;
    } else {
      std::this_thread::sleep_for(2ms);
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_run_now <base URL> <job id> <database file> [runs]\n");
    return 2;
  }
  const std::string url = std::string(argv[1]) + "/jobs/" + argv[2] + "/run";
  const int runs = argc > 4 ? std::atoi(argv[4]) : 200;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[3], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", argv[3], sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    Instant sent = lurvik::core::SystemClock().Now();
    std::string id = runNow(curl, url);
    if (id.empty()) {
      std::fprintf(stderr, "run %d: POST failed\n", i);
      return 1;
    }
    auto started = startedAt(db, id);
    if (!started) {
      std::fprintf(stderr, "run %s: no run_started event within 10 s\n", id.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*started - sent).count());
  }
  curl_easy_cleanup(curl);
  sqlite3_close(db);
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  std::printf("runs %zu\nmedian_ms %.2f\np99_ms %.2f\nmax_ms %.2f\n", ms.size(), at(0.5), at(0.99),
              ms.back());
  return 0;
}
