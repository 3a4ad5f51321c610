// What the latest start-up catch-up did, kept in the "catchup_" settings keys for the settings
// endpoint to read back. Stateless apart from the store it is given; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "core/rowtime.h"
#include "settings/repository.h"

namespace lurvik::app {

// One catch-up's figures, as persistCatchupStats writes them.
struct startupCatchupStats {
  core::Instant LastRunAt{};
  // Absent (or the zero instant): written as the empty text.
  std::optional<core::Instant> WindowStartAt;
  core::Instant WindowEndAt{};
  int64_t JobsScanned = 0;
  int64_t RunsEnqueued = 0;
  int64_t SkippedExisting = 0;
  int64_t TruncatedJobs = 0;
};

// Writes the seven "catchup_" keys one at a time; the first failing write ends it with its error
// and the keys written before it keep their new values.
core::Status persistCatchupStats(const core::Context& ctx, settings::Repository& settings,
                                 const startupCatchupStats& stats);

}  // namespace lurvik::app
