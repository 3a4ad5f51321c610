// Text for people: aligned tables, the few colours the client uses, and times shown on the local
// clock with their zone. Every function here is pure and thread-safe; the caller decides whether
// colour is wanted (only on a terminal, never with NO_COLOR set).
#pragma once

#include <date/tz.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rowtime.h"

namespace lurvik::cli {

enum class Colour { None, Green, Red, Yellow, Dim };

struct Cell {
  std::string text;
  Colour colour = Colour::None;
};

// The text wrapped in the colour's escape sequences, or unchanged when colour is false.
std::string Paint(std::string_view text, Colour colour, bool colourWanted);

// Rows under a header, each column as wide as its widest cell (counted in characters, not bytes),
// two spaces between columns, no trailing blanks, one line per row. The header is written in
// upper case as given. Rows shorter than the header get empty cells.
std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<Cell>>& rows, bool colour);

// The colour a run status is shown in: success green, failed and timed_out red, running and
// queued yellow, the rest dim.
Colour StatusColour(std::string_view status);

// The instant on zone's wall clock with the zone's abbreviation ("2026-03-29 03:00:00 CEST").
std::string LocalTime(core::Instant t, const date::time_zone* zone);

// How long ago then was, seen from now, in the largest whole unit ("just now", "42s ago",
// "5m ago", "3h ago", "2d ago"); an instant after now reads "in 5m".
std::string Age(core::Instant then, core::Instant now);

// A duration in milliseconds for people ("850ms", "1.2s", "3m 4s", "2h 5m").
std::string Duration(int64_t ms);

// A stored or reported time ("2026-03-03T18:59:54.123Z") as LocalTime, or "" when text is empty or
// does not parse.
std::string LocalTimeText(std::string_view text, const date::time_zone* zone);
std::optional<core::Instant> ParseTime(std::string_view text);

}  // namespace lurvik::cli
