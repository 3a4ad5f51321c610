// JSON encoding shared by the API, the event log and the webhook. nlohmann::json keeps object
// members sorted by key; nlohmann::ordered_json keeps the order of insertion, for records with a
// declared member order. Encode() writes compact JSON that is safe to embed in HTML: <, > and &
// become \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and every byte of invalid
// UTF-8 becomes U+FFFD. Stateless and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace lurvik::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string Encode(const Json& value);
std::string Encode(const OrderedJson& value);

// Applies the HTML-safe escapes to already-encoded compact JSON text.
std::string EscapeHTMLInJSON(std::string text);

}  // namespace lurvik::core
