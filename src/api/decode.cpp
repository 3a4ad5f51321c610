#include "api/decode.h"

#include <charconv>
#include <vector>

#include "core/text.h"

namespace lurvik::api {

namespace {

// Containers nested deeper than this are refused, as a guard against a body built to exhaust the
// stack of whatever reads it next. Values are skipped without recursion, so this bounds memory
// only.
constexpr size_t kMaxDepth = 10000;

void appendUTF8(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The upper-case ASCII letter that a character of a member name folds to, or 0 when it folds to
// none. Besides the ASCII letters, four characters fold onto ASCII under Unicode's simple case
// mappings: dotted and dotless I, long s and the Kelvin sign.
char foldToASCII(char32_t r) {
  if (r >= 'a' && r <= 'z') return static_cast<char>(r - 'a' + 'A');
  if (r < 0x80) return static_cast<char>(r);
  switch (r) {
    case 0x0130:
    case 0x0131:
      return 'I';
    case 0x017F:
      return 'S';
    case 0x212A:
      return 'K';
    default:
      return 0;
  }
}

// Whether key equals name (an ASCII name) without regard to letter case.
bool foldEqual(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size()) {
    if (j == name.size()) return false;
    size_t width;
    char32_t r = core::DecodeRune(key.substr(i), &width);
    char folded = foldToASCII(r);
    if (folded == 0 || folded != foldToASCII(static_cast<unsigned char>(name[j]))) return false;
    i += width;
    ++j;
  }
  return j == name.size();
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  size_t pos() const { return pos_; }
  std::string_view slice(size_t from) const { return s_.substr(from, pos_ - from); }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // The next byte, or 0 at the end (a NUL byte is never valid where it is looked at).
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  bool consume(char c) {
    if (peek() != c || pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A number token as the JSON grammar defines it; *text receives its bytes.
  bool number(std::string_view* text) {
    size_t start = pos_;
    consume('-');
    if (consume('0')) {
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++pos_;
    } else {
      return false;
    }
    if (consume('.')) {
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    if (text != nullptr) *text = s_.substr(start, pos_ - start);
    return true;
  }

  // A string token, decoded into *out when out is not null. Raw bytes that are not valid UTF-8
  // and escaped lone surrogates become U+FFFD; control characters and unknown escapes fail.
  bool string(std::string* out) {
    if (!consume('"')) return false;
    while (true) {
      if (pos_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        if (out != nullptr) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t width;
      char32_t r = core::DecodeRune(s_.substr(pos_), &width);
      if (out != nullptr) {
        if (r == core::kReplacementChar && width == 1) {
          appendUTF8(out, core::kReplacementChar);
        } else {
          out->append(s_.substr(pos_, width));
        }
      }
      pos_ += width;
    }
  }

  // Skips one value of any kind, checking its syntax, without recursion. depth is the nesting
  // level of the value's container.
  bool skipValue(size_t depth) {
    std::vector<char> open;
    while (true) {
      skipSpace();
      char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        if (consume(c == '{' ? '}' : ']')) {
          // An empty container is a complete value.
        } else {
          open.push_back(c);
          if (depth + open.size() > kMaxDepth) return false;
          if (c == '{' && !memberKey()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (!number(nullptr)) {
        return false;
      }
      // After a complete value: close containers, or move to their next element.
      while (true) {
        if (open.empty()) return true;
        skipSpace();
        char top = open.back();
        if (consume(',')) {
          if (top == '{' && !memberKey()) return false;
          break;
        }
        if (!consume(top == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // A member's name and the colon after it.
  bool memberKey() {
    skipSpace();
    if (!string(nullptr)) return false;
    skipSpace();
    return consume(':');
  }

  bool hex4(char32_t* r) {
    if (pos_ + 4 > s_.size()) return false;
    char32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int h = hexValue(s_[pos_ + i]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<char32_t>(h);
    }
    pos_ += 4;
    *r = v;
    return true;
  }

  bool escape(std::string* out) {
    ++pos_;  // the backslash
    if (pos_ >= s_.size()) return false;
    char e = s_[pos_++];
    char plain;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        char32_t r;
        if (!hex4(&r)) return false;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate joins the escaped low surrogate right after it; anything else
          // leaves a lone half, which stands for U+FFFD, and the next escape is read on its own.
          char32_t low;
          size_t save = pos_;
          if (r < 0xDC00 && s_.substr(pos_, 2) == "\\u" && (pos_ += 2, hex4(&low)) &&
              low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          } else {
            pos_ = save;
            r = core::kReplacementChar;
          }
        }
        if (out != nullptr) appendUTF8(out, r);
        return true;
      }
      default:
        return false;
    }
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

const BodyMember* findMember(std::span<const BodyMember> members, std::string_view key) {
  for (const BodyMember& m : members) {
    if (m.name == key) return &m;
  }
  for (const BodyMember& m : members) {
    if (foldEqual(key, m.name)) return &m;
  }
  return nullptr;
}

// Reads the value at the reader into one member: null empties it (a RawJSON keeps "null"), a
// value of another JSON type than the member's fails.
bool readMember(Reader& in, const BodyMember& member) {
  return std::visit(
      [&](auto* target) -> bool {
        using T = typename std::remove_pointer_t<decltype(target)>::value_type;
        if constexpr (std::is_same_v<T, RawJSON>) {
          size_t start = in.pos();
          if (!in.skipValue(1)) return false;
          *target = RawJSON{std::string(in.slice(start))};
          return true;
        } else {
          if (in.peek() == 'n') {
            if (!in.literal("null")) return false;
            target->reset();
            return true;
          }
          if constexpr (std::is_same_v<T, std::string>) {
            std::string s;
            if (in.peek() != '"' || !in.string(&s)) return false;
            *target = std::move(s);
            return true;
          } else if constexpr (std::is_same_v<T, bool>) {
            if (in.literal("true")) {
              *target = true;
            } else if (in.literal("false")) {
              *target = false;
            } else {
              return false;
            }
            return true;
          } else {
            std::string_view text;
            char c = in.peek();
            if (c != '-' && (c < '0' || c > '9')) return false;
            if (!in.number(&text)) return false;
            // A fraction or an exponent makes the number unfit for an integer member, even when
            // its value is whole; from_chars refuses both and anything out of range.
            int64_t v;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || end != text.data() + text.size()) return false;
            *target = v;
            return true;
          }
        }
      },
      member.target);
}

bool decodeObject(Reader& in, std::span<const BodyMember> members) {
  in.skipSpace();
  if (in.literal("null")) return true;
  if (!in.consume('{')) return false;
  in.skipSpace();
  if (in.consume('}')) return true;
  while (true) {
    in.skipSpace();
    std::string key;
    if (in.peek() != '"' || !in.string(&key)) return false;
    in.skipSpace();
    if (!in.consume(':')) return false;
    in.skipSpace();
    const BodyMember* member = findMember(members, key);
    if (member == nullptr || !readMember(in, *member)) return false;
    in.skipSpace();
    if (in.consume(',')) continue;
    return in.consume('}');
  }
}

}  // namespace

core::Status decodeJSONBody(std::string_view body, std::span<const BodyMember> members) {
  Reader in(body);
  // Only the first value is read: whatever follows it is never looked at.
  if (!decodeObject(in, members)) return core::Fail(std::string(kInvalidJSONBody));
  return {};
}

}  // namespace lurvik::api
