// cron-next: prints the next activations of a schedule, computed exactly as the scheduler does.
//
//   cron-next SCHEDULE ZONE FROM [N]
//
// The schedule is registered the way the scheduler registers a job ("CRON_TZ=ZONE SCHEDULE").
// Prints up to N activations (default 5), one per line in UTC, each strictly after the previous
// one and the first strictly after FROM (RFC 3339); stops early when there is none. A schedule
// that does not parse prints the parser's message on standard error and exits with status 1;
// bad arguments exit with status 2.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/rowtime.h"
#include "scheduler/preview.h"

namespace {

int usage() {
  fmt::print(stderr, "usage: cron-next SCHEDULE ZONE FROM [N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lurvik;
  if (argc < 4 || argc > 5) return usage();
  std::string_view schedule = argv[1];
  std::string_view zone = argv[2];
  auto from = core::ParseRowTime(argv[3]);
  if (!from) {
    fmt::print(stderr, "cron-next: {}\n", from.error().Message());
    return 2;
  }
  long count = 5;
  if (argc == 5) {
    std::string_view n = argv[4];
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
    if (ec != std::errc() || end != n.data() + n.size() || count < 0) return usage();
  }

  auto next = scheduler::NextActivations(schedule, zone, *from, count);
  if (!next) {
    fmt::print(stderr, "{}\n", next.error().Message());
    return 1;
  }
  std::string out;
  for (core::Instant t : *next) {
    out += core::FormatSeconds(t);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
