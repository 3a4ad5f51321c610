// Times the next-activation search. For each case of cases.json (path in argv[1]) it walks a
// chain of activations from the start instant (each strictly after the previous one; a schedule
// without activations is asked again from the start) and reports nanoseconds per activation,
// the best of several rounds, plus the chain itself so that another implementation can be
// checked against it. Output: one JSON object on standard output.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/rowtime.h"
#include "scheduler/schedule.h"

namespace {

using lurvik::core::Instant;
using Clock = std::chrono::steady_clock;

// Computes `chain` activations (or gives up `chain` times); returns how many were found.
int64_t walk(const lurvik::scheduler::Schedule& s, Instant from, int64_t chain,
             std::vector<std::string>* record) {
  Instant t = from;
  int64_t found = 0;
  for (int64_t i = 0; i < chain; ++i) {
    std::optional<Instant> next = s.Next(t);
    if (!next) {
      t = from;
      continue;
    }
    if (record) record->push_back(lurvik::core::FormatSeconds(*next));
    t = *next;
    ++found;
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: cron_bench cases.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  nlohmann::json expr = nlohmann::json::parse(in);
  Instant from = lurvik::core::ParseRowTime(expr["from"].get<std::string>()).value();

  nlohmann::ordered_json out;
  out["implementation"] = "lurvik";
  out["cases"] = nlohmann::ordered_json::array();
  for (const auto& c : expr["cases"]) {
    std::string pattern = c["pattern"];
    std::string zone = c["zone"];
    int64_t chain = c["chain"];
    auto parsed = lurvik::scheduler::ParseSchedule(fmt::format("CRON_TZ={} {}", zone, pattern));
    if (!parsed) {
      std::cerr << pattern << ": " << parsed.error().Message() << "\n";
      return 1;
    }
    std::vector<std::string> activations;
    walk(*parsed, from, chain, &activations);

    // Repeat the chain until a round lasts long enough to time, keep the best of five rounds.
    int64_t reps = 1;
    double best = 1e300;
    int64_t sink = 0;
    for (int round = 0; round < 5;) {
      auto start = Clock::now();
      for (int64_t r = 0; r < reps; ++r) sink += walk(*parsed, from, chain, nullptr);
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (ns < 2e7) {
        reps *= 2;
        continue;
      }
      best = std::min(best, ns / static_cast<double>(reps * chain));
      ++round;
    }
    if (sink < 0) std::cerr << sink;

    nlohmann::ordered_json r;
    r["name"] = c["name"];
    r["ns_per_activation"] = best;
    r["activations"] = activations;
    out["cases"].push_back(r);
  }
  std::cout << out.dump() << "\n";
  return 0;
}
