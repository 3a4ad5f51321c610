#include "core/json.h"

#include <array>
#include <charconv>

#include "core/text.h"

namespace lurvik::core {

namespace {

// The length of the valid UTF-8 sequence that starts at p, or 0 when none does.
size_t validSequence(const char* p, const char* end) {
  if (static_cast<unsigned char>(*p) < 0x80) return 1;
  size_t width;
  char32_t r = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)), &width);
  return r == kReplacementChar && width == 1 ? 0 : width;
}

bool validUTF8(std::string_view s) {
  const char* end = s.data() + s.size();
  for (const char* p = s.data(); p < end;) {
    size_t n = validSequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Every byte that starts no valid sequence becomes U+FFFD on its own, so a broken three-byte
// sequence gives one replacement per byte, not one for the whole.
std::string repairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  const char* end = s.data() + s.size();
  for (const char* p = s.data(); p < end;) {
    size_t n = validSequence(p, end);
    if (n == 0) {
      out += kReplacement;
      ++p;
    } else {
      out.append(p, n);
      p += n;
    }
  }
  return out;
}

// Bytes copied as they are: printable ASCII other than the quote, the backslash and the three
// HTML characters. Control characters, those five and every byte of 0x80 and above take the slow
// path (an escape, or a UTF-8 check).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

}  // namespace

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

JsonWriter& JsonWriter::BeginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  separate();
  quoted(key);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  separate();
  quoted(s);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}

// Copies runs of plain bytes in one append and handles the rest byte by byte. Control characters
// use the short escapes where JSON has them and lower-case \u00xx otherwise; DEL and valid
// non-ASCII text stay as they are.
void JsonWriter::quoted(std::string_view s) {
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  auto flush = [&] { out_.append(run, p); };
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (kPlain[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      size_t n = validSequence(p, end);
      if (n == 0) {
        flush();
        out_ += kReplacement;
        run = ++p;
      } else if (n == 3 && c == 0xE2 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
        flush();
        out_ += p[2] == '\xA8' ? "\\u2028" : "\\u2029";
        run = p += 3;
      } else {
        p += n;
      }
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '<':
        out_ += "\\u003c";
        break;
      case '>':
        out_ += "\\u003e";
        break;
      case '&':
        out_ += "\\u0026";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(esc, sizeof esc);
      }
    }
    run = ++p;
  }
  flush();
  out_.push_back('"');
}

template <typename J>
void JsonWriter::tree(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      Null();
      return;
    case J::value_t::boolean:
      Bool(v.template get<bool>());
      return;
    case J::value_t::number_integer:
      Int(v.template get<int64_t>());
      return;
    case J::value_t::string:
      String(v.template get_ref<const std::string&>());
      return;
    case J::value_t::array:
      BeginArray();
      for (const auto& e : v) tree(e);
      EndArray();
      return;
    case J::value_t::object: {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (validUTF8(it.key())) continue;
        // A repaired key can sort elsewhere or meet another key; the object is rebuilt with the
        // repaired keys so that its order and its members are those of the repaired tree.
        J fixed = J::object();
        for (auto m = v.begin(); m != v.end(); ++m) fixed[repairUTF8(m.key())] = m.value();
        tree(fixed);
        return;
      }
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        tree(it.value());
      }
      EndObject();
      return;
    }
    default:
      // Unsigned and floating-point numbers (and binary values) hold no text to escape; the
      // library's own form keeps their digits exactly as before.
      separate();
      out_ += v.dump();
      needComma_ = true;
      return;
  }
}

JsonWriter& JsonWriter::Value(const Json& v) {
  tree(v);
  return *this;
}

JsonWriter& JsonWriter::Value(const OrderedJson& v) {
  tree(v);
  return *this;
}

std::string Encode(const Json& value) {
  std::string out;
  JsonWriter(out).Value(value);
  return out;
}

std::string Encode(const OrderedJson& value) {
  std::string out;
  JsonWriter(out).Value(value);
  return out;
}

}  // namespace lurvik::core
