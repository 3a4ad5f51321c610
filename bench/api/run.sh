#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of GET /health and of GET /jobs with 100 jobs,
# from the daemon and, side by side in the same run, from nginx serving the same answers as static
# JSON files on another loopback port. wrk drives each with 32 keep-alive connections, and GET
# /jobs once more with a single connection for the latency of one request at a time; the two
# servers take turns and each keeps its best of three rounds. The ratio is the daemon's requests
# per second over nginx's. Last, the time from POST /jobs/{id}/run to the
# run's "run_started" event, median and 99th percentile over 200 runs (bench_run_now).
# Usage: bench/api/run.sh [seconds per measurement]
#   LURVIK_BENCH_BUILD: the benchmark build tree (default build-bench, built here if missing).
#   LURVIK_BENCH_PORT: the daemon's port (default 19480); nginx listens on the next one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LURVIK_BENCH_BUILD:-$root/build-bench}"
seconds="${1:-10}"
port="${LURVIK_BENCH_PORT:-19480}"
nginx_port=$((port + 1))
connections=32
threads=2
rounds=3

for tool in wrk nginx curl; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "api: $tool is not installed; skipped"
    exit 0
  fi
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

if [ ! -x "$build/daemon" ] || [ ! -x "$build/bench/api/bench_run_now" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF \
    -DLURVIK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target daemon bench_run_now >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/lurvik-bench-api.XXXXXX")"
chmod 755 "$work"
daemon_pid=""
nginx_pid=""
cleanup() {
  for pid in $daemon_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for <url>: until the URL answers at all, for at most 10 seconds.
wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "api: $1 did not answer" >&2
  return 1
}

# The daemon, on a fresh data directory, serving the API only; its log goes to a file.
mkdir -p "$work/data"
(cd "$work" && LURVIK_ADDR="127.0.0.1:$port" LURVIK_DATA_DIR="$work/data" \
  LURVIK_UI_DIST="$work/no-ui" exec "$build/daemon" >"$work/daemon.log" 2>&1) &
daemon_pid=$!
wait_for "http://127.0.0.1:$port/health"
if ! curl -s "http://127.0.0.1:$port/health" | grep -q '"status"'; then
  echo "api: the daemon does not serve the API yet; skipped"
  exit 0
fi

for i in $(seq -w 1 100); do
  curl -sf -o /dev/null -X POST "http://127.0.0.1:$port/jobs" \
    -d "{\"name\":\"bench job $i\",\"type\":\"shell\",\"schedule\":\"$((10#$i % 60)) 3 * * *\",\
\"timezone\":\"Europe/Berlin\",\"payload\":{\"command\":\"echo job $i\"}}"
done

# nginx serves the daemon's own answers, byte for byte, as static files.
mkdir -p "$work/www" "$work/nginx/logs"
curl -sf "http://127.0.0.1:$port/health" >"$work/www/health"
curl -sf "http://127.0.0.1:$port/jobs" >"$work/www/jobs"
chmod -R a+rX "$work/www"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  default_type application/json;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/health"

# measure <url> [connections]: prints "<requests per second> <p99 in milliseconds>".
measure() {
  local out c="${2:-$connections}" t="$threads"
  [ "$c" -lt "$t" ] && t="$c"
  out="$(wrk -t"$t" -c"$c" -d"${seconds}s" --latency "$1")"
  if echo "$out" | grep -q 'Non-2xx'; then
    echo "api: $1 answered errors under load" >&2
    echo "$out" >&2
    return 1
  fi
  echo "$out" | awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v }
      if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000 }
      return v
    }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.2f %.3f\n", rps, p99, p50 }'
}

printf 'api: wrk, %d connections, %d threads, best of %d rounds of %ss; bodies: /health %d bytes, /jobs %d bytes\n' \
  "$connections" "$threads" "$rounds" "$seconds" "$(wc -c <"$work/www/health")" "$(wc -c <"$work/www/jobs")"
printf '%-18s %12s %10s %12s %10s %8s\n' endpoint "daemon req/s" "p99 ms" "nginx req/s" "p99 ms" ratio
# row <label> <path> <connections>: the daemon and nginx in alternation, best of $rounds rounds
# each (by requests per second), so that a passing disturbance of the machine hits neither alone.
row() {
  local label="$1" path="$2" conns="$3" round rps p99 p50
  local d_rps=0 d_p99=0 d_p50=0 n_rps=0 n_p99=0 n_p50=0
  for round in $(seq "$rounds"); do
    read -r rps p99 p50 <<<"$(measure "http://127.0.0.1:$port$path" "$conns")"
    if [ "$rps" -gt "$d_rps" ]; then d_rps=$rps d_p99=$p99 d_p50=$p50; fi
    read -r rps p99 p50 <<<"$(measure "http://127.0.0.1:$nginx_port$path" "$conns")"
    if [ "$rps" -gt "$n_rps" ]; then n_rps=$rps n_p99=$p99 n_p50=$p50; fi
  done
  printf '%-18s %12s %10s %12s %10s %8s\n' "$label" "$d_rps" "$d_p99" "$n_rps" "$n_p99" \
    "$(awk -v d="$d_rps" -v n="$n_rps" 'BEGIN { printf "%.3f", (n > 0 ? d / n : 0) }')"
  if [ "$conns" -eq 1 ]; then
    printf '%-18s %12s %10s %12s %10s\n' "  median ms" "" "$d_p50" "" "$n_p50"
  fi
}
row "GET /health" /health "$connections"
row "GET /jobs" /jobs "$connections"
row "GET /jobs, 1 conn" /jobs 1

# Run now: a job of its own whose runs do nothing, queued 200 times one after another.
job=$(curl -sf -X POST "http://127.0.0.1:$port/jobs" -d '{"name":"run now","type":"shell",
"schedule":"0 3 * * *","timezone":"UTC","overlap_policy":"allow","payload":{"command":"true"}}' |
  sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
out="$("$build/bench/api/bench_run_now" "http://127.0.0.1:$port" "$job" "$work/data/lurvik.db" 200)"
awk '/^median_ms/ {m = $2} /^p99_ms/ {p = $2} /^max_ms/ {x = $2}
  END { printf "run now -> run_started, 200 runs: median %s ms, p99 %s ms, max %s ms (goal: median < 20 ms)\n", m, p, x }' <<<"$out"
