// Names of the signals that can end a process, as they appear in run errors ("signal: killed").
// One table for every platform, so a run reads the same on macOS and Linux; the C library's
// strsignal is not used because its texts differ between systems. Thread-safe.
#pragma once

#include <string>

namespace lurvik::core {

// The lower-case name of sig ("killed", "segmentation fault"), or "signal N" for an unknown one.
std::string SignalName(int sig);

}  // namespace lurvik::core
