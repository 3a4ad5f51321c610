#include "core/json.h"

#include <cstdint>
#include <string_view>

#include "core/text.h"

namespace lurvik::core {

std::string EscapeHTMLInJSON(std::string text) {
  // In encoded JSON these bytes only occur inside strings, so a plain substitution is exact.
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when none does.
size_t validSequence(std::string_view s, size_t i) {
  size_t width;
  char32_t r = DecodeRune(s.substr(i), &width);
  return r == kReplacementChar && width == 1 ? 0 : width;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = validSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every byte that starts no valid sequence becomes U+FFFD on its own, so a broken three-byte
// sequence gives one replacement per byte, not one for the whole.
std::string repairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = validSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

template <typename J>
bool allValid(const J& v) {
  if (v.is_string()) return validUTF8(v.template get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!allValid(e)) return false;
    }
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!validUTF8(it.key()) || !allValid(it.value())) return false;
    }
  }
  return true;
}

template <typename J>
J repaired(const J& v) {
  if (v.is_string()) return repairUTF8(v.template get_ref<const std::string&>());
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(repaired(e));
    return out;
  }
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[repairUTF8(it.key())] = repaired(it.value());
    return out;
  }
  return v;
}

template <typename J>
std::string encode(const J& value) {
  if (allValid(value)) return EscapeHTMLInJSON(value.dump());
  return EscapeHTMLInJSON(repaired(value).dump());
}

}  // namespace

std::string Encode(const Json& value) { return encode(value); }

std::string Encode(const OrderedJson& value) { return encode(value); }

}  // namespace lurvik::core
