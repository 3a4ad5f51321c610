#!/usr/bin/env bash
# Sets up and builds the two sanitizer test builds, then runs every test through ctest in each:
# first under AddressSanitizer + UndefinedBehaviorSanitizer (build-test/), then under
# ThreadSanitizer (build-tsan/). Extra arguments go to both ctest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$( (command -v nproc >/dev/null && nproc) || sysctl -n hw.ncpu)
scripts/setup.sh test
(cd build-test && ctest --output-on-failure -j "$jobs" "$@")
scripts/setup.sh tsan
(cd build-tsan && ctest --output-on-failure -j "$jobs" "$@")
