// Finding the executable that the launchd agent should start. The path is the one through which
// the running executable was started, made absolute and cleaned lexically; symbolic links are
// deliberately not resolved, so the agent keeps following a link the user installed through. An
// executable produced by a throwaway build under the temporary directory is refused, since it
// vanishes and the agent would then fail at every login. All functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lurvik::osservice {

// "cannot find executable path": the system reported no path for the running executable.
const core::Error& ErrNoExecutablePath();
// The refusal of an executable from a temporary build directory.
const core::Error& ErrScratchBuild();

// The path the operating system reports for the running executable, possibly relative; "" when
// it reports none.
std::string reportedExecutablePath();

// The working directory at process start; "" when it could not be determined.
const std::string& startDirectory();

// The temporary directory: TMPDIR, or "/tmp" when TMPDIR is unset or empty.
std::string temporaryDirectory();

// Turns a reported path into the executable to install: a leading "./" is dropped and a relative
// path is joined to startDir, then the result is cleaned. Fails with ErrNoExecutablePath when
// reported is empty (or relative with startDir unknown), and with ErrScratchBuild when the path
// lies in a CMake scratch build directory under tmpDir.
core::Result<std::string> executablePathFrom(std::string_view reported, std::string_view startDir,
                                             std::string_view tmpDir);

// executablePathFrom(reportedExecutablePath(), startDirectory(), temporaryDirectory()).
core::Result<std::string> serviceExecutablePath();

}  // namespace lurvik::osservice
