// The terminal client's command line: the commands and their flags (parsed by CLI11), the
// global options, and the exit statuses. Main is the whole program; main() only calls it.
//
// Exit statuses: 0 done; 1 failed (a run that failed or timed out, for run --wait/--follow);
// 2 a bad command line, or a run that was cancelled or skipped; 3 no daemon listening.
#pragma once

#include <iosfwd>

namespace lurvik::cli {

// Runs the command of argv with the given streams. The daemon's address is taken from --addr,
// else LURVIK_ADDR, else 127.0.0.1:9480; colour is used only when outIsTerminal holds and
// NO_COLOR is unset or empty, never with --no-color.
int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, std::istream& in,
         bool outIsTerminal, bool inIsTerminal);

}  // namespace lurvik::cli
