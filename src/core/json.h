// JSON encoding shared by the API, the event log and the webhook. nlohmann::json keeps object
// members sorted by key; nlohmann::ordered_json keeps the order of insertion, for records with a
// declared member order. Everything written here is compact JSON that is safe to embed in HTML:
// inside strings <, > and & become \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and
// every byte that starts no valid UTF-8 sequence becomes U+FFFD.
//
// JsonWriter writes such text in one pass straight into a caller's buffer, escaping and
// validating each string as it copies it; hot answers use it without building a document tree.
// Encode() writes a tree through the same writer. Stateless functions are thread-safe; a writer
// belongs to one thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lurvik::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Appends compact JSON to a string. The caller states the structure (Begin/End, Key before each
// member value); the writer places commas and colons and escapes texts. It checks nothing about
// the structure: unbalanced calls give unbalanced text. Object members come out in the order
// they are written, so the caller writes them sorted where sorted keys are wanted.
class JsonWriter {
 public:
  // out must outlive the writer; text is appended to what it holds.
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A tree, with its objects' members in the tree's own order.
  JsonWriter& Value(const Json& v);
  JsonWriter& Value(const OrderedJson& v);

  // Shorthands for one member.
  JsonWriter& Member(std::string_view key, std::string_view s) { return Key(key).String(s); }
  JsonWriter& Member(std::string_view key, const char* s) { return Key(key).String(s); }
  JsonWriter& Member(std::string_view key, const std::string& s) { return Key(key).String(s); }
  JsonWriter& Member(std::string_view key, int64_t v) { return Key(key).Int(v); }
  JsonWriter& Member(std::string_view key, bool v) { return Key(key).Bool(v); }

 private:
  void separate();
  void quoted(std::string_view s);
  template <typename J>
  void tree(const J& v);

  std::string& out_;
  // Whether a value was just completed at the current level, so the next one needs a comma.
  bool needComma_ = false;
};

// The value as compact, HTML-safe JSON (see above).
std::string Encode(const Json& value);
std::string Encode(const OrderedJson& value);

}  // namespace lurvik::core
