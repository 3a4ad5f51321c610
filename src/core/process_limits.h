// Process-wide resource settings the daemon applies once at start, before any thread is created:
// the limit on open descriptors and the allocator's per-thread arenas. Not thread-safe; call from
// the entry point.
#pragma once

#include <cstdint>

namespace lurvik::core {

struct OpenFilesLimit {
  int64_t soft = 0;  // the limit in force; INT64_MAX when unlimited
  int64_t hard = 0;
};

// Raises the soft limit on open descriptors to the hard limit where the system allows (on macOS,
// where the hard limit is often unlimited, to the most a process may open), and returns the
// limits in force afterwards. A launchd agent starts with a soft limit of 256, too few for the
// runner's pipes and files beside the API's connections.
OpenFilesLimit RaiseOpenFilesLimit();

// Tunes the allocator where the C library allows (glibc); a no-op elsewhere. It bounds the arenas
// that glibc keeps one per thread: with a thread per connection, memory freed by connection
// threads otherwise stays spread over many arenas and is not returned to the system. And it fixes
// the thresholds for trimming and for mapping large blocks, so that a request's answer buffer is
// reused rather than handed back to the system and faulted in again each time.
void TuneAllocator();

// Hands memory that the allocator holds but no longer uses back to the system, where the C
// library can (glibc); a no-op elsewhere. Safe from any thread.
void ReleaseFreeMemory();

}  // namespace lurvik::core
