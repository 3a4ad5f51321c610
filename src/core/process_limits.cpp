#include "core/process_limits.h"

#include <sys/resource.h>

#include <climits>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lurvik::core {

namespace {

int64_t asInt64(rlim_t v) {
  if (v == RLIM_INFINITY || v > static_cast<rlim_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(v);
}

#if defined(__GLIBC__)
// Two arenas keep threads from contending on one lock while bounding how much freed memory can
// sit in arenas that other threads no longer use.
constexpr int kArenaMax = 2;
#endif

}  // namespace

OpenFilesLimit RaiseOpenFilesLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
#ifdef OPEN_MAX
      // macOS refuses a soft limit above OPEN_MAX even when the hard limit is unlimited.
      if (rl.rlim_cur < static_cast<rlim_t>(OPEN_MAX)) {
        want.rlim_cur = static_cast<rlim_t>(OPEN_MAX);
        ::setrlimit(RLIMIT_NOFILE, &want);
      }
#endif
    }
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return {asInt64(rl.rlim_cur), asInt64(rl.rlim_max)};
}

void BoundAllocatorArenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kArenaMax);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace lurvik::core
