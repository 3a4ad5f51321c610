#include "db/instance_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/filepath.h"
#include "core/syserror.h"

namespace lurvik::db {

namespace {

// The pid a holder wrote into the lock file, or 0 when the file holds none (a holder that has
// not written it yet, or a file from an older version).
long holderPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  long pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0 || end == buf) return 0;
  return pid;
}

// realpath as a string; nullopt when the path cannot be resolved (it does not exist).
std::optional<std::string> realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The one name that every spelling of the database path shares: the path the store opens
// (cleaned lexically), resolved through symbolic links as SQLite resolves it, the file itself when
// it exists and else its directory. Without that, "a//b/../x.db" would look for a directory "b"
// that the store never needs, and a link to the directory would give one file two locks.
std::string canonicalPath(std::string_view dbPath) {
  std::string cleaned = core::CleanPath(dbPath);
  if (auto real = realPath(cleaned)) return *real;
  std::string base = cleaned.substr(cleaned.rfind('/') + 1);
  if (auto dir = realPath(core::DirName(cleaned))) return core::JoinPath({*dir, base});
  return cleaned;
}

}  // namespace

// flock rather than fcntl record locks: an fcntl lock belongs to the process, so closing any
// other descriptor of the file drops it and a second lock from the same process succeeds, which
// would let two Apps in one process share a database. A flock belongs to the open file
// description, which only this object holds.
core::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(std::string_view dbPath) {
  std::string path = canonicalPath(dbPath) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    long pid = err == EWOULDBLOCK ? holderPid(fd) : 0;
    ::close(fd);
    if (err != EWOULDBLOCK) return core::Fail(core::SysError("lock", path, err));
    if (pid > 0) {
      return core::Fail(
          core::Errorf("database {} is in use by another daemon (pid {})", dbPath, pid));
    }
    return core::Fail(core::Errorf("database {} is in use by another daemon", dbPath));
  }
  // The pid is for people and for the error above; the lock itself is what excludes.
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, std::move(path)));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace lurvik::db
