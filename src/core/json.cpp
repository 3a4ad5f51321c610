#include "core/json.h"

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

std::string Encode(const Json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string Encode(const OrderedJson& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

}  // namespace lurvik::core
