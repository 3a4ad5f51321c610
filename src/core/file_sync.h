// Making a file's written bytes durable, the same way on every system. On macOS fsync only hands
// the data to the drive, whose cache may still lose it at a power cut; F_FULLFSYNC asks the drive
// to write it through. The database is asked for the same through SQLite's own setting (see
// db/store.cpp). Thread-safe.
#pragma once

#include <string>

#include "core/error.h"

namespace lurvik::core {

// Flushes fd's data and metadata to stable storage: F_FULLFSYNC where the system has it (falling
// back to fsync on file systems that refuse it), fsync elsewhere. path only names the file in the
// error, worded "sync <path>: <reason>".
Status SyncFile(int fd, const std::string& path);

}  // namespace lurvik::core
