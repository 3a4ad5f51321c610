#!/usr/bin/env bash
# The runner draining a busy queue: 2000 runs of "true" queued at once, finished by 4 workers
# (runs per second, from start to the last stored outcome), side by side with the machine's raw
# rate of "/bin/sh -c true" spawns at the same parallelism (xargs -P). Best of 3 rounds each.
# Usage: bench/runner/run.sh [runs] [workers]   (LURVIK_BENCH_BUILD: the benchmark build tree)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LURVIK_BENCH_BUILD:-$root/build-bench}"
runs="${1:-2000}"
workers="${2:-4}"
if [ ! -x "$build/bench/runner/bench_runner" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF \
    -DLURVIK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target bench_runner >/dev/null
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/lurvik-bench-runner.XXXXXX")"
trap 'rm -rf "$work"' EXIT

now() { perl -MTime::HiRes=time -e 'printf "%.6f\n", time'; }

best_daemon=0
best_raw=0
daemon_out=""
for round in 1 2 3; do
  mkdir "$work/r$round"
  out=$("$build/bench/runner/bench_runner" "$work/r$round" "$runs" "$workers")
  d=$(awk '/^runs_per_sec/ {print $2}' <<<"$out")
  if awk -v a="$d" -v b="$best_daemon" 'BEGIN {exit !(a > b)}'; then
    best_daemon=$d
    daemon_out=$out
  fi
  start=$(now)
  seq "$runs" | xargs -P "$workers" -n 1 /bin/sh -c true
  end=$(now)
  r=$(awk -v n="$runs" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", n / (e - s)}')
  if awk -v a="$r" -v b="$best_raw" 'BEGIN {exit !(a > b)}'; then best_raw=$r; fi
done

echo "runner: $runs runs of \"true\" queued at once, $workers workers, best of 3"
printf '  daemon (claim, run, store, 2 events) %9.1f runs/s\n' "$best_daemon"
printf '  raw /bin/sh -c true, xargs -P%-2d     %9.1f spawns/s\n' "$workers" "$best_raw"
awk -v d="$best_daemon" -v r="$best_raw" 'BEGIN {printf "  ratio daemon/raw                     %9.2f\n", d / r}'
echo "  best daemon round, store time summed over workers (seconds):"
awk '/^store_/ {printf "    %-18s %s\n", $1, $2} /^seconds/ {printf "    %-18s %s\n", "wall", $2}' <<<"$daemon_out"
