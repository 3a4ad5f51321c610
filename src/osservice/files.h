// The few file-system operations the service installer needs, with errno translated once into
// errors worded "<op> <path>: <reason>" (for example "open /x/y: permission denied"). Safe from
// any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace lurvik::osservice {

// Creates or truncates path with mode (less the umask, for a new file) and writes content.
core::Status WriteWholeFile(const std::string& path, std::string_view content, mode_t mode);

// Removes the file at path. A missing file is not an error.
core::Status RemoveFileIfExists(const std::string& path);

}  // namespace lurvik::osservice
