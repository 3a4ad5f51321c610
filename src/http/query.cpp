#include "http/query.h"

#include "http/wire.h"

namespace lurvik::http {

namespace {

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  if (!PercentDecode(s, true, &out)) return std::nullopt;
  return out;
}

// Calls take(value) with the decoded value of each pair called name, in order, until it returns
// false.
template <typename Take>
void eachValue(std::string_view rawQuery, std::string_view name, Take take) {
  size_t pos = 0;
  while (pos <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', pos);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view pair = rawQuery.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    std::optional<std::string> key = unescape(rawName);
    if (!key || *key != name) continue;
    std::optional<std::string> value = unescape(rawValue);
    if (value && !take(std::move(*value))) return;
  }
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name) {
  std::optional<std::string> first;
  eachValue(rawQuery, name, [&](std::string value) {
    first = std::move(value);
    return false;
  });
  return first;
}

std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view name) {
  std::vector<std::string> all;
  eachValue(rawQuery, name, [&](std::string value) {
    all.push_back(std::move(value));
    return true;
  });
  return all;
}

}  // namespace lurvik::http
