#!/usr/bin/env bash
# Sets up, builds the sanitizer test build and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$( (command -v nproc >/dev/null && nproc) || sysctl -n hw.ncpu)
cd build-test
ctest --output-on-failure -j "$jobs" "$@"
