// InstanceLock: the guarantee that one daemon at a time owns a database file. It is an exclusive
// advisory lock (flock) on a file beside the database, the database path plus ".lock". The path is
// the one the store opens, cleaned and with symbolic links resolved, so that every spelling of one
// file shares one lock. The lock is held from Acquire until the InstanceLock is destroyed; the
// system drops it when the process ends, crash included. The descriptor is close-on-exec, so a
// command the daemon started never inherits the lock, even one that outlives the daemon. The
// holder writes its pid into the file so that a refused second daemon can say who holds it. Not
// copyable; destroy it on any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lurvik::db {

class InstanceLock {
 public:
  // Takes the lock for dbPath without waiting. Fails when another holder has it, with an error
  // naming the database and, when the file tells, the holder's pid; or when the lock file
  // cannot be opened.
  static core::Result<std::unique_ptr<InstanceLock>> Acquire(std::string_view dbPath);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::string& Path() const { return path_; }

 private:
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace lurvik::db
