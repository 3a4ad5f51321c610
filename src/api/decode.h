// Strict decoding of request bodies into the API's request records. A record lists its members
// (name and typed target); decodeJSON reads the first JSON value of the body into them and
// ignores whatever follows it. Every member is optional: absent and null leave the target empty,
// except a RawJSON member, for which null is a value like any other. Any failure (empty body,
// malformed JSON, a member the record does not have, a value of the wrong JSON type, a number
// that is not a 64-bit integer for an integer member) gives the one error "invalid_json_body".
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "http/message.h"

namespace lurvik::api {

// A JSON value kept as the exact bytes it had in the body, without the white space around it.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// One member of a request record: its JSON name and where its value goes.
struct BodyMember {
  std::string_view name;
  std::variant<std::optional<std::string>*, std::optional<int64_t>*, std::optional<bool>*,
               std::optional<RawJSON>*>
      target;
};

// The text of every decoding failure, used as the answer's error code.
inline constexpr std::string_view kInvalidJSONBody = "invalid_json_body";

// Reads body into members. Member names in the body are matched to the record's names exactly
// first and otherwise without regard to letter case; when a member occurs more than once the
// later value wins. On failure the targets may hold partial values.
core::Status decodeJSONBody(std::string_view body, std::span<const BodyMember> members);

// Decodes the request's body into a request record, which offers members() listing its members.
template <typename Record>
core::Status decodeJSON(const http::Request& request, Record& target) {
  auto members = target.members();
  return decodeJSONBody(request.body, std::span<const BodyMember>(members));
}

}  // namespace lurvik::api
