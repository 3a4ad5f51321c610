// Request bodies, decoded into the job record of create and replace. An independent JSON parser
// (nlohmann's, reading only the first value as the decoder does) decides what the decoding rules
// allow, and the decoder must agree both ways:
//   - it accepts exactly the bodies whose first value is null or an object whose members all name
//     a record member (exactly, or in another ASCII letter case) with a value of the member's JSON
//     type: a string, a boolean, an integer without fraction or exponent within 64 bits, null for
//     any of them, and any value for "payload";
//   - what it accepts ends up in the record: the last value of every member, null as absent
//     (except for "payload", which keeps the text null), "payload" as the exact bytes of its value.
// A leading byte-order mark, which the reference parser skips, is not JSON: the decoder must
// refuse it. Where the two parsers differ on purpose the decoder alone decides: bytes that are
// not UTF-8 and escaped lone surrogates (read as U+FFFD), numbers too large for a double, and
// member names with other than ASCII letters (matched by Unicode case folding).
// Whatever the decoder accepts then goes through validation, whose result must hold its promises.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/decode.h"
#include "api/job_request.h"
#include "core/text.h"
#include "core/tz.h"
#include "fuzz_check.h"
#include "scheduler/schedule.h"

namespace {

using lurvik::api::BodyMember;
using lurvik::api::RawJSON;
using lurvik::api::upsertJobRequest;
using json = nlohmann::json;

// One member of the top-level object as the reference parser saw it.
struct SeenMember {
  std::string key;
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kContainer };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  std::string text;
};

// Records the top level of the first JSON value in a body.
class TopLevel : public nlohmann::json_sax<json> {
 public:
  enum class Shape { kNone, kNull, kObject, kOther };
  Shape shape = Shape::kNone;
  std::vector<SeenMember> members;
  // Set when the reference parser refused a number for its size alone.
  bool numberOverflow = false;

  bool null() override { return scalar(seen(SeenMember::Kind::kNull), Shape::kNull); }
  bool boolean(bool b) override {
    SeenMember m = seen(SeenMember::Kind::kBool);
    m.boolean = b;
    return scalar(std::move(m), Shape::kOther);
  }
  bool number_integer(number_integer_t v) override {
    SeenMember m = seen(SeenMember::Kind::kInteger);
    m.integer = v;
    return scalar(std::move(m), Shape::kOther);
  }
  bool number_unsigned(number_unsigned_t v) override {
    SeenMember m = seen(SeenMember::Kind::kUnsigned);
    m.unsignedInteger = v;
    return scalar(std::move(m), Shape::kOther);
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(seen(SeenMember::Kind::kFloat), Shape::kOther);
  }
  bool string(string_t& s) override {
    SeenMember m = seen(SeenMember::Kind::kString);
    m.text = s;
    return scalar(std::move(m), Shape::kOther);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Shape::kObject); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Shape::kOther); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    numberOverflow = e.id == 406;
    return false;
  }

 private:
  static SeenMember seen(SeenMember::Kind kind) {
    SeenMember m;
    m.kind = kind;
    return m;
  }
  bool scalar(SeenMember m, Shape topShape) {
    if (depth_ == 0) shape = topShape;
    if (depth_ == 1) {
      m.key = key_;
      members.push_back(std::move(m));
    }
    return true;
  }
  bool open(Shape topShape) {
    if (depth_ == 0) shape = topShape;
    if (depth_ == 1) scalar(seen(SeenMember::Kind::kContainer), topShape);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t width;
    char32_t r = lurvik::core::DecodeRune(s.substr(i), &width);
    if (r == lurvik::core::kReplacementChar && width == 1) return false;
    i += width;
  }
  return true;
}

bool hasSurrogateEscape(std::string_view s) {
  for (size_t at = s.find("\\u"); at != std::string_view::npos; at = s.find("\\u", at + 1)) {
    if (at + 3 < s.size() && (s[at + 2] == 'd' || s[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[at + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool equalASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The record a body should decode into, or why none is expected.
struct Expected {
  enum class Outcome { kAccept, kRefuse, kUnknown } outcome = Outcome::kUnknown;
  // Per record member, in the record's order: the last value, as the reference parser saw it.
  std::vector<std::optional<SeenMember>> values;
};

Expected expect(std::string_view body, std::span<const BodyMember> record) {
  using Outcome = Expected::Outcome;
  using Kind = SeenMember::Kind;
  Expected out;
  out.values.resize(record.size());
  if (body.starts_with("\xEF\xBB\xBF")) {
    out.outcome = Outcome::kRefuse;
    return out;
  }
  TopLevel top;
  bool parsed = json::sax_parse(body, &top, json::input_format_t::json, /*strict=*/false);
  if (!parsed) {
    bool differsOnPurpose = !validUTF8(body) || hasSurrogateEscape(body) || top.numberOverflow;
    out.outcome = differsOnPurpose ? Outcome::kUnknown : Outcome::kRefuse;
    return out;
  }
  if (top.shape == TopLevel::Shape::kNull) {
    out.outcome = Outcome::kAccept;
    return out;
  }
  if (top.shape != TopLevel::Shape::kObject) {
    out.outcome = Outcome::kRefuse;
    return out;
  }
  for (const SeenMember& m : top.members) {
    size_t index = record.size();
    for (size_t i = 0; i < record.size() && index == record.size(); ++i) {
      if (record[i].name == m.key) index = i;
    }
    for (size_t i = 0; i < record.size() && index == record.size(); ++i) {
      if (equalASCIIFold(record[i].name, m.key)) index = i;
    }
    if (index == record.size()) {
      out.outcome = isASCII(m.key) ? Outcome::kRefuse : Outcome::kUnknown;
      return out;
    }
    bool typeFits = std::visit(
        [&](auto* target) {
          using T = typename std::remove_pointer_t<decltype(target)>::value_type;
          if constexpr (std::is_same_v<T, RawJSON>) return true;
          if (m.kind == Kind::kNull) return true;
          if constexpr (std::is_same_v<T, std::string>) return m.kind == Kind::kString;
          if constexpr (std::is_same_v<T, bool>) return m.kind == Kind::kBool;
          if constexpr (std::is_same_v<T, int64_t>) {
            return m.kind == Kind::kInteger ||
                   (m.kind == Kind::kUnsigned && m.unsignedInteger <= uint64_t{INT64_MAX});
          }
          return false;
        },
        record[index].target);
    if (!typeFits) {
      out.outcome = Outcome::kRefuse;
      return out;
    }
    out.values[index] = m;
  }
  out.outcome = Outcome::kAccept;
  return out;
}

// Checks that one decoded member holds what the reference parser saw last for it.
void checkMember(std::string_view body, const BodyMember& member,
                 const std::optional<SeenMember>& seen) {
  using Kind = SeenMember::Kind;
  std::visit(
      [&](auto* target) {
        using T = typename std::remove_pointer_t<decltype(target)>::value_type;
        if constexpr (std::is_same_v<T, RawJSON>) {
          FUZZ_CHECK(target->has_value() == seen.has_value(), "{}: present differs", member.name);
          if (!seen) return;
          const std::string& raw = (*target)->text;
          FUZZ_CHECK(!raw.empty() && body.find(raw) != std::string_view::npos &&
                         json::accept(raw) && raw.find_first_of(" \t\r\n") != 0 &&
                         raw.find_last_of(" \t\r\n") != raw.size() - 1,
                     "{}: raw text {:?} is not the value as sent", member.name, raw);
          if (seen->kind != Kind::kContainer && seen->kind != Kind::kFloat) {
            json v = json::parse(raw);
            bool same = (seen->kind == Kind::kNull && v.is_null()) ||
                        (seen->kind == Kind::kBool && v == seen->boolean) ||
                        (seen->kind == Kind::kInteger && v == seen->integer) ||
                        (seen->kind == Kind::kUnsigned && v == seen->unsignedInteger) ||
                        (seen->kind == Kind::kString && v == seen->text);
            FUZZ_CHECK(same, "{}: raw text {:?} is not the last value", member.name, raw);
          }
        } else {
          bool present = seen && seen->kind != Kind::kNull;
          FUZZ_CHECK(target->has_value() == present, "{}: present differs", member.name);
          if (!present) return;
          if constexpr (std::is_same_v<T, std::string>) {
            FUZZ_CHECK(**target == seen->text, "{}: {:?} instead of {:?}", member.name, **target,
                       seen->text);
          } else if constexpr (std::is_same_v<T, bool>) {
            FUZZ_CHECK(**target == seen->boolean, "{}: wrong boolean", member.name);
          } else {
            int64_t want = seen->kind == Kind::kInteger
                               ? seen->integer
                               : static_cast<int64_t>(seen->unsignedInteger);
            FUZZ_CHECK(**target == want, "{}: {} instead of {}", member.name, **target, want);
          }
        }
      },
      member.target);
}

void checkValidation(const upsertJobRequest& req) {
  auto in = lurvik::api::validateUpsertJob(req);
  if (!in) {
    static constexpr std::string_view kCodes[] = {"name_required",
                                                  "type_must_be_shell_or_http",
                                                  "schedule_required",
                                                  "invalid_schedule",
                                                  "timezone_required",
                                                  "invalid_timezone",
                                                  "payload_must_be_valid_json",
                                                  "timeout_sec_must_be_positive",
                                                  "retry_max_must_be_non_negative",
                                                  "retry_backoff_sec_must_be_non_negative",
                                                  "overlap_policy_must_be_skip_or_allow"};
    FUZZ_CHECK(std::find(std::begin(kCodes), std::end(kCodes), in.error()) != std::end(kCodes),
               "unknown code {}", in.error());
    return;
  }
  using lurvik::core::TrimSpace;
  FUZZ_CHECK(!in->Name.empty() && TrimSpace(in->Name) == in->Name, "name {:?}", in->Name);
  FUZZ_CHECK(in->Type == "shell" || in->Type == "http", "type {:?}", in->Type);
  FUZZ_CHECK(TrimSpace(in->Schedule) == in->Schedule &&
                 lurvik::scheduler::ParseSchedule(in->Schedule).has_value() &&
                 !in->Schedule.starts_with("TZ=") && !in->Schedule.starts_with("CRON_TZ="),
             "schedule {:?}", in->Schedule);
  FUZZ_CHECK(!in->Timezone.empty() && TrimSpace(in->Timezone) == in->Timezone &&
                 lurvik::core::LoadLocation(in->Timezone).has_value(),
             "time zone {:?}", in->Timezone);
  FUZZ_CHECK(req.payload && in->PayloadJSON == req.payload->text, "payload {:?}", in->PayloadJSON);
  FUZZ_CHECK(in->TimeoutSec > 0 && in->RetryMax >= 0 && in->RetryBackoff >= 0, "numbers {} {} {}",
             in->TimeoutSec, in->RetryMax, in->RetryBackoff);
  FUZZ_CHECK(in->OverlapPolicy == "skip" || in->OverlapPolicy == "allow", "overlap policy {:?}",
             in->OverlapPolicy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  upsertJobRequest req;
  auto members = req.members();
  lurvik::core::Status status = lurvik::api::decodeJSONBody(body, members);
  if (!status) {
    FUZZ_CHECK(status.error().Message() == lurvik::api::kInvalidJSONBody, "error {:?}",
               status.error().Message());
  }
  Expected want = expect(body, members);
  if (want.outcome != Expected::Outcome::kUnknown) {
    bool shouldAccept = want.outcome == Expected::Outcome::kAccept;
    FUZZ_CHECK(status.has_value() == shouldAccept, "decoder {} a body the rules {}",
               status ? "accepts" : "refuses", shouldAccept ? "allow" : "refuse");
    if (shouldAccept) {
      for (size_t i = 0; i < members.size(); ++i) checkMember(body, members[i], want.values[i]);
    }
  }
  if (status) checkValidation(req);
  return 0;
}
