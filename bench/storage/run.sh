#!/usr/bin/env bash
# The life of one run in storage (queue, claim, finish, two events), in runs per second: through
# the repositories, and through the same statements in a bare C program against libsqlite3. Each
# side runs three rounds on fresh databases, alternating with the other; the best round counts.
# Two places: a directory on disk (every commit syncs the WAL, so the disk sets the pace) and,
# where there is one, a memory file system (/dev/shm), which shows the cost of our own code.
# Usage: bench/storage/run.sh [disk-runs [memory-runs]]
#   LURVIK_BENCH_BUILD: the benchmark build tree (default build-bench, built here if missing).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LURVIK_BENCH_BUILD:-$root/build-bench}"
disk_runs="${1:-300}"
mem_runs="${2:-5000}"
bin="$build/bench/storage"
if [ ! -x "$bin/bench_storage" ] || [ ! -x "$bin/bench_storage_baseline" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF \
    -DLURVIK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target bench_storage bench_storage_baseline >/dev/null
fi
schema="$root/src/db/migrations/001_init.sql"
dirs=()
trap 'rm -rf "${dirs[@]}"' EXIT

# measure <label> <parent directory> <runs>
measure() {
  local label=$1 parent=$2 runs=$3 work r b best_r=0 best_b=0
  work="$(mktemp -d "$parent/lurvik-bench-storage.XXXXXX")"
  dirs+=("$work")
  for round in 1 2 3; do
    mkdir "$work/$round"
    r=$("$bin/bench_storage" "$work/$round" "$runs" | awk '/runs_per_sec/ {print $2}')
    b=$("$bin/bench_storage_baseline" "$work/$round" "$runs" "$schema" |
      awk '/runs_per_sec/ {print $2}')
    [ "$r" -gt "$best_r" ] && best_r=$r
    [ "$b" -gt "$best_b" ] && best_b=$b
  done
  printf '%-8s %6d runs  repositories %7d runs/s  bare C %7d runs/s  ratio %.2f\n' \
    "$label" "$runs" "$best_r" "$best_b" "$(awk -v r="$best_r" -v b="$best_b" 'BEGIN {print r / b}')"
}

echo "storage: life of one run (queue, claim, finish, 2 events), best of 3 rounds"
measure disk "${TMPDIR:-/tmp}" "$disk_runs"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  measure memory /dev/shm "$mem_runs"
fi
