#!/usr/bin/env bash
# The daemon at scale: 10,000 jobs, 100,000 queued runs and 1,000,000 runs of history, each
# figure printed beside its goal. The databases are built directly through the store by
# bench_scale while the daemon is stopped; the daemon is then started on each and driven over
# HTTP with curl (each time is curl's own time_total, so the start of a curl process is not
# counted), and the jobs page in Chromium through playwright-core, as the interface tests do.
# Every write transaction waits for the disk to flush, so the script first measures that cost
# on this machine and prints it: a create or a claim cannot take less.
# Usage: bench/scale/run.sh [jobs] [queue] [history]   (default: all three parts)
#   LURVIK_BENCH_BUILD: the benchmark build tree (default build-bench, built here if missing).
#   LURVIK_BENCH_PORT: the daemon's port (default 19490).
#   LURVIK_CHROMIUM: the browser (default /usr/bin/chromium); without it the browser figures
#   are skipped.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LURVIK_BENCH_BUILD:-$root/build-bench}"
port="${LURVIK_BENCH_PORT:-19490}"
base="http://127.0.0.1:$port"

for tool in curl sqlite3; do
  if ! command -v "$tool" >/dev/null; then
    echo "scale: $tool is not installed; skipped"
    exit 0
  fi
done
if [ ! -x "$build/daemon" ] || [ ! -x "$build/bench/scale/bench_scale" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF \
    -DLURVIK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target daemon bench_scale >/dev/null
fi
tool="$build/bench/scale/bench_scale"

work="$(mktemp -d "${TMPDIR:-/tmp}/lurvik-bench-scale.XXXXXX")"
daemon_pid=""
stop_daemon() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
}
cleanup() {
  stop_daemon
  rm -rf "$work"
}
trap cleanup EXIT

# figure <what> <value> <unit> <goal> <op>: one line, the value beside its goal and whether it
# is within (op "<" or ">=").
failures=0
figure() {
  local ok
  ok=$(awk -v v="$2" -v g="$4" -v op="$5" 'BEGIN { print (op == "<" ? v < g : v >= g) ? "ok" : "MISSED" }')
  [ "$ok" = ok ] || failures=$((failures + 1))
  printf '  %-58s %10s %-5s goal %s %s %s  %s\n' "$1" "$2" "$3" "$5" "$4" "$3" "$ok"
}

# start_daemon <data dir>: the daemon on that directory, its log in the directory.
start_daemon() {
  (cd "$1" && LURVIK_ADDR="127.0.0.1:$port" LURVIK_DATA_DIR="$1" LURVIK_UI_DIST="$root/ui/dist" \
    exec "$build/daemon" >"$1/daemon.log" 2>&1) &
  daemon_pid=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null "$base/health" && return 0
    sleep 0.1
  done
  echo "scale: the daemon did not answer; its log:" >&2
  tail -20 "$1/daemon.log" >&2
  return 1
}

# timed <curl args...>: curl's time for the request in milliseconds.
timed() {
  curl -s -o /dev/null -w '%{time_total}\n' "$@" | awk '{ printf "%.3f\n", $1 * 1000 }'
}

# stats <p>: the p-th percentile (50 for the median) of the numbers on standard input.
pct() {
  sort -g | awk -v p="$1" '{ v[NR] = $1 } END { i = int((NR - 1) * p / 100) + 1; printf "%.2f\n", v[i] }'
}

rss_mb() {
  awk '/^VmRSS:/ { printf "%.1f\n", $2 / 1024 }' "/proc/$1/status"
}

parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(jobs queue history)
wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }

mkdir -p "$work/floor"
"$tool" jobs "$work/floor/lurvik.db" 10
printf '  %-58s %10s ms\n' "one-row write transaction on this disk, median of 200" \
  "$("$tool" commit "$work/floor/lurvik.db" 200)"

# changes <dir> <first job id> <prefix>: 100 creates and 100 pauses and resumes of the first job
# through the API; their times go to <prefix>.create and <prefix>.toggle.
changes() {
  : >"$3.create"
  : >"$3.toggle"
  for i in $(seq 100); do
    timed -X POST "$base/jobs" -d "{\"name\":\"created $i\",\"type\":\"shell\",\
\"schedule\":\"$((i % 60)) 3 * * *\",\"timezone\":\"Europe/Berlin\",\"payload\":{\"command\":\"true\"}}" \
      >>"$3.create"
    timed -X POST "$base/jobs/$2/pause" >>"$3.toggle"
    timed -X POST "$base/jobs/$2/resume" >>"$3.toggle"
  done
}

if wants jobs; then
echo "scale: 10,000 jobs"
first_job="job_scale000000"
# The same changes at 10 jobs, for the ratio.
start_daemon "$work/floor"
changes "$work/floor" "$first_job" "$work/small"
stop_daemon
jobs_dir="$work/jobs"
mkdir -p "$jobs_dir"
"$tool" jobs "$jobs_dir/lurvik.db" 10000
read -r reg_ms reg_n <<<"$("$tool" register "$jobs_dir/lurvik.db")"
figure "full registration of $reg_n enabled jobs at start" "$reg_ms" ms 1000 "<"
printf '  %-58s %10s ms\n' "scheduler's reload of one job at 10,000, median of 200" \
  "$("$tool" reloadjob "$jobs_dir/lurvik.db" 200)"
start_daemon "$jobs_dir"
changes "$jobs_dir" "$first_job" "$work/big"
create_small=$(pct 50 <"$work/small.create")
toggle_small=$(pct 50 <"$work/small.toggle")
create_big=$(pct 50 <"$work/big.create")
toggle_big=$(pct 50 <"$work/big.toggle")
printf '  %-58s %10s ms\n' "POST /jobs at 10 jobs, median of 100" "$create_small"
figure "POST /jobs at 10,000 jobs, median of 100" "$create_big" ms 2 "<"
printf '  %-58s %10s ms\n' "pause and resume at 10 jobs, median of 200" "$toggle_small"
figure "pause and resume at 10,000 jobs, median of 200" "$toggle_big" ms 2 "<"
printf '  %-58s %10s x\n' "POST /jobs, 10,000 jobs over 10 jobs" \
  "$(awk -v a="$create_big" -v b="$create_small" 'BEGIN { printf "%.2f\n", a / b }')"
printf '  %-58s %10s x\n' "pause and resume, 10,000 jobs over 10 jobs" \
  "$(awk -v a="$toggle_big" -v b="$toggle_small" 'BEGIN { printf "%.2f\n", a / b }')"
# Uncached: each listing follows a write, so the kept answer no longer holds.
: >"$work/list"
: >"$work/page"
for _ in $(seq 20); do
  curl -s -o /dev/null -X POST "$base/jobs/$first_job/resume"
  timed "$base/jobs" >>"$work/list"
done
for _ in $(seq 100); do timed "$base/jobs?limit=50" >>"$work/page"; done
bytes=$(curl -s "$base/jobs" | wc -c)
figure "GET /jobs after a write ($((bytes / 1024)) KiB), median of 20" "$(pct 50 <"$work/list")" ms 50 "<"
figure "GET /jobs?limit=50, median of 100" "$(pct 50 <"$work/page")" ms 5 "<"
tag=$(curl -s -D - -o /dev/null "$base/jobs" | awk -F': ' 'tolower($1) == "etag" { print $2 }' | tr -d '\r')
status=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $tag" "$base/jobs")
printf '  %-58s %10s\n' "GET /jobs with the held tag answers" "$status"
if [ -x "${LURVIK_CHROMIUM:-/usr/bin/chromium}" ] && [ -d "$root/tests/ui/node_modules/playwright-core" ]; then
  read -r visible stall heap <<<"$(cd "$root/tests/ui" && node "$here/browser.mjs" "$base")"
  figure "jobs page: newest job visible after navigation" "$visible" ms 1000 "<"
  figure "jobs page: longest task over 50 ms in 4 refreshes (0: none)" "$stall" ms 100 "<"
  figure "jobs page: script heap" "$heap" MB 30 "<"
else
  echo "  (no Chromium or playwright-core: browser figures skipped)"
fi
figure "daemon RSS with 10,100 jobs" "$(rss_mb "$daemon_pid")" MB 64 "<"
stop_daemon
fi

# finished <db>: how many runs have ended, read through the status index.
finished() {
  sqlite3 "$1" "SELECT (SELECT count(*) FROM job_runs WHERE status = 'success') + \
(SELECT count(*) FROM job_runs WHERE status = 'failed')"
}

# drain <queued>: prints the runs per second over the first 1,500 finished, the p99 of
# GET /health (every 20 ms) meanwhile, and the claim's choice and whole claim in process.
drain() {
  local dir="$work/queue$1"
  mkdir -p "$dir"
  "$tool" queue "$dir/lurvik.db" "$1"
  cp "$dir/lurvik.db" "$dir/claim.db"
  local claim pick
  pick=$("$tool" pick "$dir/claim.db" 1000)
  claim=$("$tool" claim "$dir/claim.db" 1000)
  rm -f "$dir"/claim.db*
  start_daemon "$dir"
  (while :; do timed "$base/health"; sleep 0.02; done) >"$dir/health" 2>/dev/null &
  local prober=$!
  local t0 t1 done0 donenow
  t0=$(date +%s.%N)
  done0=$(finished "$dir/lurvik.db")
  donenow=$done0
  while [ $((donenow - done0)) -lt 1500 ]; do
    sleep 0.2
    donenow=$(finished "$dir/lurvik.db")
  done
  t1=$(date +%s.%N)
  kill "$prober" 2>/dev/null || true
  wait "$prober" 2>/dev/null || true
  stop_daemon
  echo "$(awk -v n=$((donenow - done0)) -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", n / (b - a) }') $(pct 99 <"$dir/health") $pick $claim"
}

if wants queue; then
echo "scale: the queue"
read -r rate_small p99_small pick_small _ claim_small _ <<<"$(drain 2000)"
read -r rate_big p99_big pick_big _ claim_big _ <<<"$(drain 100000)"
figure "claim's choice of the next run at 2,000 queued, median" "$pick_small" ms 0.2 "<"
figure "claim's choice of the next run at 100,000 queued, median" "$pick_big" ms 0.2 "<"
printf '  %-58s %10s ms\n' "whole claim transaction at 2,000 queued, median" "$claim_small"
printf '  %-58s %10s ms\n' "whole claim transaction at 100,000 queued, median" "$claim_big"
printf '  %-58s %10s runs/s\n' "drain rate with 2,000 queued" "$rate_small"
printf '  %-58s %10s runs/s\n' "drain rate with 100,000 queued" "$rate_big"
figure "drain rate at 100,000 over the rate at 2,000" \
  "$(awk -v a="$rate_big" -v b="$rate_small" 'BEGIN { printf "%.2f\n", a / b }')" x 0.9 ">="
figure "GET /health p99 while 2,000 drain" "$p99_small" ms 50 "<"
figure "GET /health p99 while 100,000 drain" "$p99_big" ms 50 "<"
fi

if wants history; then
echo "scale: 1,000,000 runs, 100,000 output files"
hist="$work/history"
mkdir -p "$hist/out"
"$tool" history "$hist/lurvik.db" 1000000 100000 "$hist/out"
start_daemon "$hist"
: >"$work/usage"
for _ in $(seq 5); do timed "$base/storage/usage" >>"$work/usage"; done
figure "storage usage, median of 5" "$(pct 50 <"$work/usage")" ms 200 "<"
# probe <file>: GET /health and GET /jobs/{id}/runs?limit=20 in turn every 10 ms until killed,
# their times in <file>.health and <file>.runs.
probe() {
  while :; do
    timed "$base/health" >>"$1.health"
    timed "$base/jobs/job_hist1/runs?limit=20" >>"$1.runs"
    sleep 0.01
  done 2>/dev/null
}
probe "$work/probe_purge" &
prober=$!
purge_ms=$(timed -X POST "$base/maintenance/purge" -d '{"older_than_days":200,"success_only":false}')
kill "$prober" 2>/dev/null || true
wait "$prober" 2>/dev/null || true
left=$(sqlite3 "$hist/lurvik.db" "SELECT count(*) FROM job_runs")
printf '  %-58s %10s ms (%s runs left)\n' "purge of runs older than 200 days" "$purge_ms" "$left"
figure "longest GET /health during that purge ($(wc -l <"$work/probe_purge.health") probes)" \
  "$(pct 100 <"$work/probe_purge.health")" ms 100 "<"
figure "longest GET of 20 runs during that purge ($(wc -l <"$work/probe_purge.runs") probes)" \
  "$(pct 100 <"$work/probe_purge.runs")" ms 100 "<"
probe "$work/probe_keep" &
prober=$!
keep_ms=$(timed -X POST "$base/jobs/job_hist2/runs/purge" -d '{"keep_recent":10}')
kill "$prober" 2>/dev/null || true
wait "$prober" 2>/dev/null || true
printf '  %-58s %10s ms\n' "purge of one job's runs but the newest 10" "$keep_ms"
figure "longest GET /health during that purge ($(wc -l <"$work/probe_keep.health") probes)" \
  "$(pct 100 <"$work/probe_keep.health")" ms 100 "<"
figure "longest GET of 20 runs during that purge ($(wc -l <"$work/probe_keep.runs") probes)" \
  "$(pct 100 <"$work/probe_keep.runs")" ms 100 "<"
stop_daemon
fi

if [ "$failures" -gt 0 ]; then
  echo "scale: $failures figure(s) missed their goal"
else
  echo "scale: every figure within its goal"
fi
