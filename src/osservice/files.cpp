#include "osservice/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/file_sync.h"
#include "core/syserror.h"

namespace lurvik::osservice {
core::Status WriteWholeFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return core::Fail(core::SysError("write", path, err));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // The agent's definition is read by launchd at the next login too: it must not come back empty
  // after a power cut.
  if (auto synced = core::SyncFile(fd, path); !synced) {
    close(fd);
    return synced;
  }
  if (close(fd) != 0) return core::Fail(core::SysError("close", path, errno));
  return {};
}

core::Status RemoveFileIfExists(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return core::Fail(core::SysError("remove", path, errno));
}

}  // namespace lurvik::osservice
