#!/usr/bin/env bash
# Checks that every platform-specific macro and call in src/ and tools/ sits in one of the seams
# that docs/platform.md lists, and that every __linux__ or __APPLE__ condition has an #else, so
# that both branches are written out. Usage: tests/platform/seams.sh [REPOSITORY]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

# (A while loop instead of mapfile: macOS ships bash 3.2.)
seams=()
# shellcheck disable=SC2016 # the backquotes are the Markdown's own
while IFS= read -r f; do seams+=("$f"); done < <(grep -E '^\|' docs/platform.md |
  grep -oE '`src/[^`]+`' | tr -d '`' | sort -u)
if [ ${#seams[@]} -eq 0 ]; then
  echo "seams: no seam listed in docs/platform.md" >&2
  exit 1
fi
for f in "${seams[@]}"; do
  [ -f "$f" ] || { echo "seams: docs/platform.md lists $f, which does not exist" >&2; exit 1; }
done

platform='__linux__|__APPLE__|__MACH__|__GLIBC__|SOCK_CLOEXEC|MSG_NOSIGNAL|SO_NOSIGPIPE'
platform+='|POSIX_SPAWN_CLOEXEC_DEFAULT|F_FULLFSYNC|fullfsync|pipe2\(|accept4\(|::accept\(|::pipe\('
platform+='|mallopt|malloc_trim|/proc/|sysctl|_NSGetExecutablePath|fsync\(|fdatasync'
platform+='|clock_gettime|steady_clock|RLIMIT_NOFILE|SIGSTKFLT|SIGPWR|SIGEMT|SIGINFO'
platform+='|osascript|notify-send|launchctl'

failed=0
while IFS= read -r file; do
  listed=0
  for s in "${seams[@]}"; do [ "$file" = "$s" ] && listed=1; done
  if [ $listed -eq 0 ]; then
    # Whole-line comments may speak of a platform; code may not.
    if hits=$(grep -nE "$platform" "$file" | grep -vE '^[0-9]+:[[:space:]]*//'); then
      echo "seams: platform-specific code outside the listed seams in $file:" >&2
      echo "$hits" >&2
      failed=1
    fi
  fi
  # Every condition on one platform carries the other branch too.
  if ! awk -v file="$file" '
    /^[[:space:]]*#[[:space:]]*if/ {
      depth++; platform[depth] = ($0 ~ /__linux__|__APPLE__/); other[depth] = 0; line[depth] = NR
      next
    }
    /^[[:space:]]*#[[:space:]]*(else|elif)/ { other[depth] = 1; next }
    /^[[:space:]]*#[[:space:]]*endif/ {
      if (platform[depth] && !other[depth]) {
        printf "seams: %s:%d: a platform condition without #else\n", file, line[depth] > "/dev/stderr"
        bad = 1
      }
      depth--
    }
    END { exit bad }' "$file"; then
    failed=1
  fi
done < <(find src tools -name '*.cpp' -o -name '*.h' | sort)

[ $failed -eq 0 ] && echo "seams: ok (${#seams[@]} seam files)"
exit $failed
