#!/usr/bin/env bash
# Stamps the web interface's index with the version of its files, so that browsers fetch new
# scripts and styles after an upgrade: the index names them under /v/<version>/, and the version
# is the first 12 hex digits of a SHA-256 over every file of ui/dist but the index (names and
# contents). Run it after changing any file in ui/dist.
#   scripts/ui-version.sh           rewrites ui/dist/index.html with the current version
#   scripts/ui-version.sh --check   exits 1 (naming both versions) when the index is stale
set -euo pipefail
cd "$(dirname "$0")/../ui/dist"

if command -v sha256sum >/dev/null; then
  sum() { sha256sum "$@"; }
else
  sum() { shasum -a 256 "$@"; }
fi

version=$(find . -type f ! -path ./index.html -print0 | LC_ALL=C sort -z | xargs -0 sum | sum | cut -c1-12)
stamped=$(grep -o '/v/[0-9a-f]*/' index.html | sort -u)

if [ "${1:-}" = --check ]; then
  if [ "$stamped" != "/v/$version/" ]; then
    echo "ui/dist/index.html names ${stamped:-no version}, the files are /v/$version/: run scripts/ui-version.sh" >&2
    exit 1
  fi
  exit 0
fi
sed -i.bak "s#/v/[0-9a-f]*/#/v/$version/#g" index.html
rm -f index.html.bak
echo "ui/dist/index.html now names /v/$version/"
