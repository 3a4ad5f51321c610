// File-system operations more than one component needs, with errno translated once into errors
// worded "<op> <path>: <reason>" ("mkdir /x/y: permission denied"). Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/error.h"

namespace lurvik::core {

// Creates path and every missing parent with mode (less the umask), walking from the first
// element so that an error names the element that failed. Succeeds when path already is a
// directory, also when another process creates it at the same moment; fails with
// "mkdir <element>: not a directory" when an element exists as something else.
Status MakeDirs(const std::string& path, mode_t mode);

// The last maxBytes bytes of the file at path, or all of it when it is shorter. Files whose size
// the system does not report (those under /proc) are read to their end. Fails with
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFileTail(const std::string& path, size_t maxBytes);

}  // namespace lurvik::core
