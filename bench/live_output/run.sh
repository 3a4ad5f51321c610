#!/usr/bin/env bash
# How soon a line a shell job prints reaches a client that follows the run's output
# (GET /runs/{id}/output?offset=N): a job prints its clock reading every 200 ms for 5 s, and a
# follower polling every 100 ms and every 400 ms (the web viewer's interval) reports the median
# and largest delay per line. Needs node (18 or later).
#   LURVIK_BENCH_BUILD: the build tree with the daemon (default build-bench, built if missing).
#   LURVIK_BENCH_PORT: the daemon's port (default 19490).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LURVIK_BENCH_BUILD:-$root/build-bench}"
port="${LURVIK_BENCH_PORT:-19490}"
base="http://127.0.0.1:$port"
if ! command -v node >/dev/null; then
  echo "live_output: node is not installed; skipped"
  exit 0
fi
if [ ! -x "$build/daemon" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target daemon >/dev/null
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/lurvik-bench-live.XXXXXX")"
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data"
LURVIK_ADDR="127.0.0.1:$port" LURVIK_DATA_DIR="$work/data" LURVIK_UI_DIST="$work/no-ui" \
  "$build/daemon" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "$base/health" && break
  sleep 0.1
done
job=$(curl -sf -X POST "$base/jobs" -d '{"name":"clock","type":"shell","schedule":"0 3 * * *",
"timezone":"UTC","overlap_policy":"allow","payload":{"command":"for i in $(seq 25); do date +%s%N; sleep 0.2; done"}}' |
  sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
for poll in 100 400; do
  node "$here/follow.mjs" "$base" "$job" "$poll"
done
