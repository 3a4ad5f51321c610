#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang 16 and libFuzzer (scripts/setup.sh fuzz) and
# fuzzes each for SECONDS, two at a time under nice. A target starts from its starting corpus in
# tests/fuzz/corpus/<target>/ and keeps what it learns in build-fuzz/corpus/<target>/; an input
# that breaks a property ends that target's run and is saved in build-fuzz/findings/<target>/,
# which each run empties first (add a finding to the starting corpus once its fault is fixed). Prints executions per second and findings.
#   bench/fuzz/run.sh [SECONDS [TARGET...]]    (30 seconds per target when not given)
set -euo pipefail
seconds=${1:-30}
[ $# -gt 0 ] && shift
cd "$(dirname "$0")/../.."
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(row_time schedule request_body http_request)

scripts/setup.sh fuzz

declare -A max_len=([row_time]=64 [schedule]=256 [request_body]=4096 [http_request]=8192)

fuzz_one() {
  local t=$1
  rm -rf "build-fuzz/findings/$t"
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  nice -n 10 "build-fuzz/tests/fuzz/fuzz_$t" "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" \
    -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/findings/$t/" -print_final_stats=1 \
    >"build-fuzz/fuzz_$t.log" 2>&1 || true
}

for ((i = 0; i < ${#targets[@]}; i += 2)); do
  fuzz_one "${targets[i]}" &
  [ $((i + 1)) -lt ${#targets[@]} ] && fuzz_one "${targets[i + 1]}" &
  wait
done

printf '%-14s %12s %10s %9s\n' target executions exec/s findings
for t in "${targets[@]}"; do
  log="build-fuzz/fuzz_$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  found=$(find "build-fuzz/findings/$t" -type f | wc -l)
  printf '%-14s %12s %10s %9s\n' "$t" "${runs:-?}" "${rate:-?}" "$found"
done
