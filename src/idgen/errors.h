// ErrNotFound: the one "no such row" error shared by every repository (jobs, runs, settings) and
// by single-run deletion. It lives here, in the lowest storage layer, so that all of them return
// the same identity and callers can test it with Error::Is through any wrapping.
#pragma once

#include "core/error.h"

namespace lurvik::idgen {

// The sentinel for a lookup, update or delete that matched no row. Never sent to API clients as
// such; handlers translate it into their own codes.
const core::Error& ErrNotFound();

}  // namespace lurvik::idgen
