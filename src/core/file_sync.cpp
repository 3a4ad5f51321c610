#include "core/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/syserror.h"

namespace lurvik::core {

Status SyncFile(int fd, const std::string& path) {
#if defined(F_FULLFSYNC)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
    // Network and some external file systems do not support it; fsync is the most they offer.
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Fail(SysError("sync", path, errno));
  }
  return {};
}

}  // namespace lurvik::core
