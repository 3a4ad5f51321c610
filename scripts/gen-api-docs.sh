#!/usr/bin/env bash
# Writes docs/api.md from a scratch daemon's real answers: one curl example per API route.
#   scripts/gen-api-docs.sh [--check] [DAEMON]
# DAEMON defaults to build-test/daemon, else build/daemon (scripts/setup.sh builds either). With
# --check nothing is written; the script fails when docs/api.md differs from what it would write.
set -euo pipefail
cd "$(dirname "$0")/.."
check=()
if [ "${1:-}" = --check ]; then
  check=(--check)
  shift
fi
daemon=${1:-}
if [ -z "$daemon" ]; then
  for d in build-test/daemon build/daemon; do
    if [ -x "$d" ]; then
      daemon=$d
      break
    fi
  done
fi
[ -n "$daemon" ] || { echo "gen-api-docs: no built daemon; run scripts/setup.sh first" >&2; exit 1; }
exec python3 tests/docs/api_examples.py "${check[@]}" "$daemon"
