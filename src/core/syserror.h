// Translation of errno values into this system's errors, once, where a system call failed:
// "<operation> <path>: <reason>" with the reason in lower case ("open /x/y.log: permission
// denied"). Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lurvik::core {

// The lower-case description of an errno value ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <subject>: <reason>", or "<op>: <reason>" when subject is empty.
Error SysError(std::string_view op, std::string_view subject, int err);

}  // namespace lurvik::core
