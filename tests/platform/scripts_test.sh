#!/usr/bin/env bash
# The platform scripts are shellcheck-clean, and the launchd smoke test, off macOS, says that it
# needs macOS and succeeds without doing anything. Usage: tests/platform/scripts_test.sh [REPOSITORY]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

shellcheck scripts/launchd-smoke.sh tests/platform/seams.sh tests/platform/scripts_test.sh

if [ "$(uname)" != Darwin ]; then
  before=$(ls -A "${HOME}/Library/LaunchAgents" 2>/dev/null || true)
  out=$(scripts/launchd-smoke.sh /nonexistent/daemon)
  case "$out" in
    "launchd-smoke: needs macOS"*) ;;
    *) echo "scripts: unexpected launchd-smoke output: $out" >&2; exit 1 ;;
  esac
  after=$(ls -A "${HOME}/Library/LaunchAgents" 2>/dev/null || true)
  [ "$before" = "$after" ] || { echo "scripts: launchd-smoke touched ~/Library/LaunchAgents" >&2; exit 1; }
fi
echo "scripts: ok"
