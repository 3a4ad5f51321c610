#!/usr/bin/env bash
# Installs whatever the build needs and is missing, then configures and builds.
#   scripts/setup.sh release   optimised build in build/
#   scripts/setup.sh test      AddressSanitizer + UndefinedBehaviorSanitizer build in build-test/
#   scripts/setup.sh fuzz      libFuzzer targets built with clang 16 in build-fuzz/ (Debian only)
#   scripts/setup.sh tsan      ThreadSanitizer build in build-tsan/
set -euo pipefail
mode=${1:-release}
cd "$(dirname "$0")/.."

debian_packages=(build-essential cmake pkg-config libsqlite3-dev sqlite3 libboost1.81-dev
  libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libhowardhinnant-date-dev
  libfmt-dev libcli11-dev libyaml-cpp-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  tzdata curl)

if [ "$mode" = fuzz ]; then
  debian_packages+=(clang-16 libclang-rt-16-dev)
fi

# The browser tests of the web interface need Node, npm and Chromium. A machine may already have
# Node from another package that bundles npm (and conflicts with Debian's npm), so each is asked
# for only when its command is missing.
if [ "$mode" = test ]; then
  command -v node >/dev/null || debian_packages+=(nodejs)
  command -v npm >/dev/null || debian_packages+=(npm)
  debian_packages+=(chromium python3 python3-yaml python3-jsonschema shellcheck)
fi

install_missing() {
  if [ "$(uname)" = Darwin ]; then
    command -v brew >/dev/null || { echo "Homebrew is required" >&2; exit 1; }
    # The Homebrew names of the Debian packages above; the compiler comes with Xcode's command line
    # tools, and the browser tests use Google Chrome (LURVIK_CHROMIUM).
    local formulae=(cmake pkg-config sqlite boost curl nlohmann-json howard-hinnant-date fmt cli11
      yaml-cpp googletest google-benchmark)
    [ "$mode" = test ] && formulae+=(node shellcheck pyyaml)
    for p in "${formulae[@]}"; do
      brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"
    done
    # The API description's tests validate answers with the Python package jsonschema; when
    # Homebrew's Python lacks it, it goes into the user's own site-packages through pip.
    if [ "$mode" = test ] && ! python3 -c 'import jsonschema' 2>/dev/null; then
      python3 -m pip install --user --break-system-packages jsonschema
    fi
    return
  fi
  local missing=()
  for p in "${debian_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

install_missing

# playwright-core for the browser tests, exactly as the committed lockfile pins it. It drives the
# system's Chromium (LURVIK_CHROMIUM, default /usr/bin/chromium) and never downloads a browser.
install_ui_test_deps() {
  local dir=tests/ui
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
}

jobs=$( (command -v nproc >/dev/null && nproc) || sysctl -n hw.ncpu)
case "$mode" in
  release)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLURVIK_BUILD_TESTS=OFF >/dev/null
    cmake --build build -j "$jobs" --target daemon lurvik
    ;;
  test)
    install_ui_test_deps
    cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DLURVIK_SANITIZE=ON -DLURVIK_WERROR=ON >/dev/null
    cmake --build build-test -j "$jobs"
    ;;
  fuzz)
    cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLURVIK_FUZZ=ON \
      -DLURVIK_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
    cmake --build build-fuzz -j "$jobs" --target fuzz_row_time fuzz_schedule fuzz_request_body \
      fuzz_http_request
    ;;
  tsan)
    install_ui_test_deps
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DLURVIK_TSAN=ON -DLURVIK_WERROR=ON >/dev/null
    cmake --build build-tsan -j "$jobs"
    ;;
  *)
    echo "usage: scripts/setup.sh release|test|tsan|fuzz" >&2
    exit 2
    ;;
esac
