#include "osservice/executable_path.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
// Linux reads /proc/self/exe below and needs no header of its own.
#endif

#include "core/filepath.h"

namespace lurvik::osservice {
namespace {

std::string currentDirectory() {
  std::string buf(256, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Captured during static initialisation, before anything could change the working directory, so
// that a relative executable path is resolved against the directory it was started from.
const std::string kStartDirectory = currentDirectory();

// CMake builds throwaway executables (try_compile and friends) in these directories under its
// CMakeFiles directory. Our own build trees (build/, build-*/) hold real, installable builds, so
// they are not refused: an executable from there stays where it is until the user removes it.
constexpr std::array<std::string_view, 2> kScratchMarkers = {"/CMakeFiles/CMakeScratch/",
                                                             "/CMakeFiles/CMakeTmp/"};

}  // namespace

const core::Error& ErrNoExecutablePath() {
  static const core::Error err("cannot find executable path");
  return err;
}

const core::Error& ErrScratchBuild() {
  static const core::Error err("service_install_requires_built_executable");
  return err;
}

#if defined(__APPLE__)
// The path given to exec, as dyld recorded it: possibly relative, symbolic links kept.
std::string reportedExecutablePath() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}
#elif defined(__linux__)
// Linux only offers the kernel's resolved path; it is absolute and has links resolved already.
std::string reportedExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}
#else
std::string reportedExecutablePath() { return ""; }
#endif

const std::string& startDirectory() { return kStartDirectory; }

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

core::Result<std::string> executablePathFrom(std::string_view reported, std::string_view startDir,
                                             std::string_view tmpDir) {
  if (reported.empty()) return core::Fail(ErrNoExecutablePath());
  std::string path;
  if (core::IsAbsPath(reported)) {
    path = core::CleanPath(reported);
  } else {
    if (startDir.empty()) return core::Fail(ErrNoExecutablePath());
    if (reported.starts_with("./")) reported.remove_prefix(2);
    path = core::JoinPath({startDir, reported});
  }
  if (path.starts_with(tmpDir)) {
    for (std::string_view marker : kScratchMarkers) {
      if (path.find(marker) != std::string::npos) return core::Fail(ErrScratchBuild());
    }
  }
  return path;
}

core::Result<std::string> serviceExecutablePath() {
  return executablePathFrom(reportedExecutablePath(), startDirectory(), temporaryDirectory());
}

}  // namespace lurvik::osservice
