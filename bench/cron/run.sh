#!/usr/bin/env bash
# Nanoseconds per next activation, lurvik's search against the croner package on the same cases
# (cases.json), with the ratio; fails when the activations differ or a case is under 20x.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

build="${LURVIK_BENCH_BUILD:-}"
if [ -z "$build" ]; then
  build="$root/build-bench"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF \
    -DLURVIK_BUILD_BENCH=ON >/dev/null
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cmake --build "$build" --target cron_bench -j 2 >"$tmp/build.log" 2>&1 || {
  cat "$tmp/build.log" >&2
  exit 1
}

if ! command -v npm >/dev/null; then
  if [ "$(uname)" = Darwin ]; then
    brew install node
  else
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends nodejs npm >/dev/null
  fi
fi
if [ ! -d "$here/node_modules/croner" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi

"$build/bench/cron/cron_bench" "$here/cases.json" >"$tmp/lurvik.json"
(cd "$here" && node croner_bench.mjs cases.json) >"$tmp/croner.json"
node "$here/compare.mjs" "$tmp/lurvik.json" "$tmp/croner.json"
