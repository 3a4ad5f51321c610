#!/usr/bin/env bash
# The runner draining a busy queue: 2000 runs of "true" queued at once, finished by 4 workers
# (runs per second, from start to the last stored outcome), side by side with two baselines at the
# same parallelism: the raw rate of "/bin/sh -c true" spawns (xargs -P), and posix_spawn with the
# output piped into a file (bench_spawn_baseline), the least a runner that captures output does.
# Rounds alternate the three; best of 3 rounds each.
# Usage: bench/runner/run.sh [runs] [workers]   (LURVIK_BENCH_BUILD: the benchmark build tree)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LURVIK_BENCH_BUILD:-$root/build-bench}"
runs="${1:-2000}"
workers="${2:-4}"
if [ ! -x "$build/bench/runner/bench_runner" ] || [ ! -x "$build/bench/runner/bench_spawn_baseline" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF \
    -DLURVIK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target bench_runner bench_spawn_baseline >/dev/null
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/lurvik-bench-runner.XXXXXX")"
trap 'rm -rf "$work"' EXIT

now() { perl -MTime::HiRes=time -e 'printf "%.6f\n", time'; }

# better <a> <b>: whether a > b.
better() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a > b)}'; }

best_daemon=0
best_raw=0
best_spawn=0
daemon_out=""
for round in 1 2 3; do
  mkdir "$work/r$round"
  out=$("$build/bench/runner/bench_runner" "$work/r$round" "$runs" "$workers")
  d=$(awk '/^runs_per_sec/ {print $2}' <<<"$out")
  if better "$d" "$best_daemon"; then
    best_daemon=$d
    daemon_out=$out
  fi
  start=$(now)
  seq "$runs" | xargs -P "$workers" -n 1 /bin/sh -c true
  end=$(now)
  r=$(awk -v n="$runs" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", n / (e - s)}')
  if better "$r" "$best_raw"; then best_raw=$r; fi
  mkdir "$work/s$round"
  out=$("$build/bench/runner/bench_spawn_baseline" "$work/s$round" "$runs" "$workers")
  s=$(awk '/^runs_per_sec/ {print $2}' <<<"$out")
  if better "$s" "$best_spawn"; then best_spawn=$s; fi
done

echo "runner: $runs runs of \"true\" queued at once, $workers workers, best of 3"
printf '  %-40s %9s runs/s\n' "daemon (claim, run, store, 2 events)" "$best_daemon"
printf '  %-40s %9s runs/s   ratio daemon/it %5.2f\n' "posix_spawn, pipe to a file, $workers threads" \
  "$best_spawn" "$(awk -v d="$best_daemon" -v r="$best_spawn" 'BEGIN {print d / r}')"
printf '  %-40s %9s runs/s   ratio daemon/it %5.2f\n' "/bin/sh -c true, xargs -P$workers" \
  "$best_raw" "$(awk -v d="$best_daemon" -v r="$best_raw" 'BEGIN {print d / r}')"
awk '/^commits_per_run/ {printf "  commits per run (best daemon round): %s\n", $2}' <<<"$daemon_out"
echo "  best daemon round, store time summed over workers (seconds):"
awk '/^store_/ {printf "    %-18s %s\n", $1, $2} /^seconds/ {printf "    %-18s %s\n", "wall", $2}' <<<"$daemon_out"
