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
// Fixed thresholds instead of glibc's sliding ones. With the defaults, an answer of a few dozen
// kilobytes (the job listing) is built, freed, and its pages handed back and faulted in again on
// every request, which cost more than building it. Free memory is handed back when the server
// falls quiet instead (ReleaseFreeMemory).
constexpr int kTrimThreshold = 16 << 20;
constexpr int kMmapThreshold = 1 << 20;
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

void TuneAllocator() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kArenaMax);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace lurvik::core
