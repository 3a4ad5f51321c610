#!/usr/bin/env bash
# Installs the built daemon as a per-user launchd agent under a throw-away label and data
# directory, checks that launchd runs it and that /health answers, uninstalls it and checks that
# it is gone. Whatever happens, nothing stays behind: the agent is booted out, its definition and
# the scratch directory are removed on every way out.
#   scripts/launchd-smoke.sh [DAEMON]     DAEMON defaults to build/daemon (scripts/setup.sh release)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(uname)" != Darwin ]; then
  echo "launchd-smoke: needs macOS and launchd; nothing to do on $(uname)"
  exit 0
fi

daemon=$(cd "$(dirname "${1:-build/daemon}")" && pwd)/$(basename "${1:-build/daemon}")
[ -x "$daemon" ] || { echo "launchd-smoke: no daemon at $daemon (run scripts/setup.sh release)" >&2; exit 1; }

label="dev.lurvik.smoke.$$.$RANDOM"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lurvik-smoke.XXXXXX")
plist="$HOME/Library/LaunchAgents/$label.plist"
port=$((20000 + RANDOM % 20000))
domain="gui/$(id -u)"

cleanup() {
  launchctl bootout "$domain/$label" >/dev/null 2>&1 || true
  rm -f "$plist"
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "launchd-smoke: $*" >&2
  for log in "$scratch/data/service.log" "$scratch/data/service.err.log"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# Polls a condition once a second for up to SECONDS seconds.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq "$seconds"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 1
  done
  return 1
}

health() { curl -fsS --max-time 2 "http://127.0.0.1:$port/health"; }
running() { launchctl print "$domain/$label" | grep -q 'state = running'; }

export LURVIK_SERVICE_LABEL="$label" LURVIK_DATA_DIR="$scratch/data" LURVIK_ADDR="127.0.0.1:$port"
export LURVIK_UI_DIST="$PWD/ui/dist"
unset LURVIK_DB_PATH

echo "launchd-smoke: installing $label on port $port"
"$daemon" service install || fail "service install failed"
[ -f "$plist" ] || fail "no agent definition at $plist"
wait_for 20 running || fail "launchctl print $domain/$label does not show it running"
wait_for 20 health || fail "/health does not answer on 127.0.0.1:$port"
echo "launchd-smoke: running, /health answers: $(health)"

"$daemon" service uninstall || fail "service uninstall failed"
[ ! -e "$plist" ] || fail "the agent definition is still at $plist"
if wait_for 10 bash -c "! launchctl print '$domain/$label'"; then :; else
  fail "launchd still knows $label after uninstall"
fi
wait_for 10 bash -c "! curl -fsS --max-time 1 http://127.0.0.1:$port/health" ||
  fail "/health still answers after uninstall"
echo "launchd-smoke: ok"
