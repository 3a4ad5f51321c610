// Lexical path rules shared by the configuration and the service installer: joining and cleaning
// slash-separated paths without touching the file system (symbolic links are never resolved).
// Pure functions, safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace lurvik::core {

// The shortest path naming the same file by lexical processing alone: repeated slashes become
// one, "." elements go, ".." removes the element before it (and is dropped right after the root),
// and a trailing slash goes. An empty path gives ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The directory part of path, cleaned: everything before the last slash ("/" when that slash is
// the first byte, "." when there is no slash).
std::string DirName(std::string_view path);

inline bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace lurvik::core
