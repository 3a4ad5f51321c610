// Instants from RFC 3339 texts, for tests that write times the way people read them.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/rowtime.h"

namespace lurvik::testutil {

// The instant of text; a text that does not parse fails the test and gives the epoch.
inline core::Instant At(std::string_view text) {
  auto t = core::ParseRowTime(text);
  if (!t) ADD_FAILURE() << "not a time: " << text << ": " << t.error().Message();
  return t.value_or(core::Instant{});
}

}  // namespace lurvik::testutil
