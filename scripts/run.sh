#!/usr/bin/env bash
# Sets up, builds the optimised daemon and runs it with its defaults from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
exec build/daemon "$@"
