#!/usr/bin/env bash
# The daemon's resident memory under many connections, and its answers while idle connections
# fill its connection cap. All traffic goes to 127.0.0.1 and is bounded in count and time.
#   1. 1,000 keep-alive connections send 10,000 GET /health and close: peak and final RSS.
#   2. 1,000 kept-alive connections sit idle while GET /health is sent on fresh connections.
#   3. A failed shell run leaves a 200 MB output file, fetched with GET /runs/{id}/output: the
#      rise of the peak RSS over the RSS before the fetch.
# Usage: bench/connections/run.sh
#   LURVIK_BENCH_BUILD: the benchmark build tree (default build-bench, built here if missing).
#   LURVIK_BENCH_PORT: the daemon's port (default 19490).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LURVIK_BENCH_BUILD:-$root/build-bench}"
port="${LURVIK_BENCH_PORT:-19490}"
connections=1000
requests=10000
output_mb=200

if [ ! -x "$build/daemon" ] || [ ! -x "$build/bench/connections/conn_load" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF \
    -DLURVIK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target daemon conn_load >/dev/null
fi
client="$build/bench/connections/conn_load"

# The client holds over a thousand descriptors.
hard="$(ulimit -Hn)"
if [ "$hard" = unlimited ] || [ "$hard" -gt 8192 ]; then ulimit -n 8192; else ulimit -n "$hard"; fi

work="$(mktemp -d "${TMPDIR:-/tmp}/lurvik-bench-conn.XXXXXX")"
daemon_pid=""
sampler_pid=""
cleanup() {
  if [ -n "$sampler_pid" ]; then kill "$sampler_pid" 2>/dev/null || true; fi
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

rss_kb() { ps -o rss= -p "$daemon_pid" | tr -d ' '; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k / 1024 }'; }

# Samples the daemon's RSS every 20 ms, keeping the highest in $work/peak until stopped.
start_sampler() {
  echo 0 >"$work/peak"
  (
    peak=0
    while kill -0 "$daemon_pid" 2>/dev/null; do
      now="$(rss_kb || echo 0)"
      if [ "${now:-0}" -gt "$peak" ]; then peak=$now; echo "$peak" >"$work/peak"; fi
      sleep 0.02
    done
  ) &
  sampler_pid=$!
}
# Stops the sampler; the peak is then in $work/peak.
stop_sampler() {
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=""
}

mkdir -p "$work/data"
(cd "$work" && LURVIK_ADDR="127.0.0.1:$port" LURVIK_DATA_DIR="$work/data" \
  LURVIK_UI_DIST="$work/no-ui" exec "$build/daemon" >"$work/daemon.log" 2>&1) &
daemon_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.1
done
grep -o '"msg":"open files limit"[^}]*' "$work/daemon.log" | sed 's/^/connections: /' || true

idle_kb="$(rss_kb)"
echo "connections: idle daemon $(mb "$idle_kb")"

# 1. Many keep-alive connections, then none.
start_sampler
"$client" load "$port" "$connections" "$requests"
stop_sampler
peak_kb="$(cat "$work/peak")"
sleep 2
final_kb="$(rss_kb)"
echo "connections: $connections connections, $requests requests: peak $(mb "$peak_kb"), final $(mb "$final_kb") (goal below 32 MB)"

# 2. GET /health while idle connections fill the cap.
"$client" idle "$port" "$connections" 5
sleep 1
echo "connections: after the idle connections closed $(mb "$(rss_kb)")"

# 3. A large output fetched whole.
job="$(curl -sf -X POST "http://127.0.0.1:$port/jobs" \
  -d "{\"name\":\"large output\",\"type\":\"shell\",\"schedule\":\"0 3 * * *\",\"timezone\":\"UTC\",\
\"timeout_sec\":120,\"payload\":{\"command\":\"yes x | head -c $((output_mb * 1024 * 1024)); exit 1\"}}" |
  sed 's/.*"id":"\([^"]*\)".*/\1/')"
run="$(curl -sf -X POST "http://127.0.0.1:$port/jobs/$job/run" | sed 's/.*"run_id":"\([^"]*\)".*/\1/')"
for _ in $(seq 600); do
  curl -sf "http://127.0.0.1:$port/runs/$run" | grep -q '"status":"failed"' && break
  sleep 0.2
done
sleep 1
before_kb="$(rss_kb)"
start_sampler
size="$(curl -sf -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/runs/$run/output")"
stop_sampler
peak_kb="$(cat "$work/peak")"
rise_kb=$((peak_kb > before_kb ? peak_kb - before_kb : 0))
echo "connections: GET output of $size bytes: RSS before $(mb "$before_kb"), peak $(mb "$peak_kb"), rise $(mb "$rise_kb") (goal below 64 MB)"
