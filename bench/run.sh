#!/usr/bin/env bash
# Builds the optimised benchmarks and runs every bench/<name>/run.sh, printing their figures.
# Usage: bench/run.sh [name...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
jobs=$( (command -v nproc >/dev/null && nproc) || sysctl -n hw.ncpu)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF \
  -DLURVIK_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j "$jobs"
export LURVIK_BENCH_BUILD="$PWD/build-bench"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for d in bench/*/; do [ -x "$d/run.sh" ] && names+=("$(basename "$d")"); done
fi
for n in "${names[@]}"; do
  echo "== $n"
  "bench/$n/run.sh"
done
