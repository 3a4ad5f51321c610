#include "cli/table.h"

#include <algorithm>

namespace lurvik::cli {

namespace {

// Characters in UTF-8 text: every byte that does not continue a sequence.
size_t width(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string Paint(std::string_view text, Colour colour, bool colourWanted) {
  if (!colourWanted || colour == Colour::None || text.empty()) return std::string(text);
  std::string_view code = colour == Colour::Green    ? "32"
                          : colour == Colour::Red    ? "31"
                          : colour == Colour::Yellow ? "33"
                                                     : "2";
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<Cell>>& rows, bool colour) {
  std::vector<size_t> widths;
  for (const auto& h : header) widths.push_back(width(h));
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], width(row[i].text));
    }
  }
  std::string out;
  auto line = [&](const std::vector<Cell>& cells) {
    std::string text;
    for (size_t i = 0; i < widths.size(); ++i) {
      const Cell empty;
      const Cell& cell = i < cells.size() ? cells[i] : empty;
      text += Paint(cell.text, cell.colour, colour);
      if (i + 1 < widths.size()) text.append(widths[i] - width(cell.text) + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  };
  std::vector<Cell> head;
  for (const auto& h : header) head.push_back(Cell{upper(h), Colour::None});
  line(head);
  for (const auto& row : rows) line(row);
  return out;
}

Colour StatusColour(std::string_view status) {
  if (status == "success") return Colour::Green;
  if (status == "failed" || status == "timed_out") return Colour::Red;
  if (status == "running" || status == "queued") return Colour::Yellow;
  return Colour::Dim;
}

std::string LocalTime(core::Instant t, const date::time_zone* zone) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return date::format("%Y-%m-%d %H:%M:%S %Z", date::zoned_time<std::chrono::seconds>(zone, secs));
}

std::string Age(core::Instant then, core::Instant now) {
  bool future = then > now;
  int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(future ? then - now : now - then).count();
  if (s < 1) return "just now";
  std::string amount;
  if (s < 60) {
    amount = std::to_string(s) + "s";
  } else if (s < 3600) {
    amount = std::to_string(s / 60) + "m";
  } else if (s < 86400) {
    amount = std::to_string(s / 3600) + "h";
  } else {
    amount = std::to_string(s / 86400) + "d";
  }
  return future ? "in " + amount : amount + " ago";
}

std::string Duration(int64_t ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms < 60000) {
    int64_t tenths = ms / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
  }
  int64_t s = ms / 1000;
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
}

std::optional<core::Instant> ParseTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = core::ParseRowTime(text);
  if (!t) return std::nullopt;
  return *t;
}

std::string LocalTimeText(std::string_view text, const date::time_zone* zone) {
  auto t = ParseTime(text);
  return t ? LocalTime(*t, zone) : std::string();
}

}  // namespace lurvik::cli
