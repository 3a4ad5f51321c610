#!/usr/bin/env bash
# The start-up catch-up after a 1,000-minute outage with 100 per-minute jobs and three days of
# history each (100,000 instants to queue), beside the per-instant form on a copy of the same
# database. Goal: under 5 s, and at least 10x faster than the per-instant form.
# Usage: bench/catchup/run.sh [jobs-for-the-per-instant-form]
#   The per-instant form takes minutes for all 100 jobs; a smaller count measures that many jobs
#   and scales the time up (every job costs the same there).
#   LURVIK_BENCH_BUILD: the benchmark build tree (default build-bench, built here if missing).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LURVIK_BENCH_BUILD:-$root/build-bench}"
bin="$build/bench/catchup/bench_catchup"
if [ ! -x "$bin" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF \
    -DLURVIK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target bench_catchup >/dev/null
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/lurvik-bench-catchup.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "catch-up: 100 per-minute jobs x 4,320 finished runs, heartbeat 1,000 minutes back (disk)"
"$bin" "$work" "$@"
