#include "cli/definition.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/text.h"

namespace lurvik::cli {

namespace {

enum class Kind { Text, Bool, Int, Any };

struct Member {
  std::string_view name;
  Kind kind;
};

constexpr std::array<Member, 10> kMembers{{
    {"name", Kind::Text},
    {"type", Kind::Text},
    {"schedule", Kind::Text},
    {"timezone", Kind::Text},
    {"enabled", Kind::Bool},
    {"payload", Kind::Any},
    {"timeout_sec", Kind::Int},
    {"retry_max", Kind::Int},
    {"retry_backoff_sec", Kind::Int},
    {"overlap_policy", Kind::Text},
}};

Definition defaultFor(std::string_view member) {
  if (member == "enabled") return true;
  if (member == "timeout_sec") return 300;
  if (member == "retry_max") return 0;
  if (member == "retry_backoff_sec") return 10;
  if (member == "overlap_policy") return "skip";
  if (member == "payload") return nullptr;
  return "";
}

bool hasKind(const core::Json& v, Kind kind) {
  switch (kind) {
    case Kind::Text:
      return v.is_string();
    case Kind::Bool:
      return v.is_boolean();
    case Kind::Int:
      return v.is_number_integer();
    case Kind::Any:
      return true;
  }
  return false;
}

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a string";
    case Kind::Bool:
      return "true or false";
    case Kind::Int:
      return "an integer";
    case Kind::Any:
      return "a JSON value";
  }
  return "";
}

// Invalid UTF-8 in a definition is shown replaced rather than failing the whole export.
std::string dump(const Definition& v, int indent) {
  return v.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

core::Result<Definition> DefinitionFromRecord(const core::Json& record) {
  if (!record.is_object()) return core::Fail("a job record must be a JSON object");
  Definition def = Definition::object();
  for (const Member& m : kMembers) {
    if (m.name == "payload") {
      auto it = record.find("payload_json");
      if (it == record.end() || !it->is_string()) {
        return core::Fail("job record without \"payload_json\"");
      }
      auto payload = Definition::parse(it->get<std::string>(), nullptr, false);
      if (payload.is_discarded()) return core::Fail("job record with a payload that is not JSON");
      def["payload"] = std::move(payload);
      continue;
    }
    auto it = record.find(m.name);
    if (it == record.end() || !hasKind(*it, m.kind)) {
      return core::Fail(core::Errorf("job record without \"{}\"", m.name));
    }
    def[std::string(m.name)] = *it;
  }
  return def;
}

core::Result<Definition> NormalizeDefinition(const core::Json& input) {
  if (!input.is_object()) return core::Fail("a job definition must be a JSON object");
  for (const auto& [key, value] : input.items()) {
    bool known = std::any_of(kMembers.begin(), kMembers.end(),
                             [&](const Member& m) { return m.name == key; });
    if (!known) return core::Fail(core::Errorf("unknown member \"{}\" in a job definition", key));
  }
  Definition def = Definition::object();
  for (const Member& m : kMembers) {
    std::string key(m.name);
    auto it = input.find(key);
    // Null stands for absent, as in a request to the daemon, except for the payload, where null is
    // a value of its own.
    if (it == input.end() || (it->is_null() && m.kind != Kind::Any)) {
      def[key] = defaultFor(m.name);
      continue;
    }
    if (!hasKind(*it, m.kind)) {
      return core::Fail(core::Errorf("\"{}\" must be {}", key, kindName(m.kind)));
    }
    if (m.kind == Kind::Text) {
      def[key] = std::string(core::TrimSpace(it->get<std::string>()));
    } else if (m.kind == Kind::Any) {
      // Kept in the member order it was written in.
      def[key] = Definition::parse(it->dump());
    } else {
      def[key] = *it;
    }
  }
  if (def["name"].get<std::string>().empty()) return core::Fail("a job definition needs a name");
  return def;
}

std::string ExportDocument(std::vector<Definition> definitions) {
  std::stable_sort(definitions.begin(), definitions.end(),
                   [](const Definition& a, const Definition& b) {
                     const auto& an = a["name"].get_ref<const std::string&>();
                     const auto& bn = b["name"].get_ref<const std::string&>();
                     if (an != bn) return an < bn;
                     return dump(a, -1) < dump(b, -1);
                   });
  Definition doc = Definition::object();
  doc["jobs"] = Definition::array();
  for (auto& d : definitions) doc["jobs"].push_back(std::move(d));
  return dump(doc, 2) + "\n";
}

core::Result<std::vector<Definition>> ParseExportDocument(std::string_view text) {
  auto doc = core::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return core::Fail("not a JSON document");
  if (!doc.is_object() || !doc.contains("jobs") || !doc["jobs"].is_array() || doc.size() != 1) {
    return core::Fail("expected an object with one member \"jobs\" holding a list of jobs");
  }
  // Parsed again in order, so each payload keeps the member order it was written in.
  auto ordered = core::OrderedJson::parse(text);
  std::vector<Definition> out;
  std::set<std::string> names;
  for (size_t i = 0; i < doc["jobs"].size(); ++i) {
    auto def = NormalizeDefinition(doc["jobs"][i]);
    if (!def) return core::Fail(core::Wrap(fmt::format("job {}", i + 1), def.error()));
    if (auto payload = ordered["jobs"][i].find("payload"); payload != ordered["jobs"][i].end()) {
      (*def)["payload"] = *payload;
    }
    std::string name = (*def)["name"];
    if (!names.insert(name).second) {
      return core::Fail(core::Errorf("job name \"{}\" is defined twice", name));
    }
    out.push_back(std::move(*def));
  }
  return out;
}

std::vector<std::string> ChangedFields(const Definition& current, const Definition& wanted) {
  std::vector<std::string> changed;
  for (const Member& m : kMembers) {
    std::string key(m.name);
    // Compared as unordered values: member order inside a payload is not a change.
    core::Json a = core::Json::parse(current.value(key, Definition()).dump());
    core::Json b = core::Json::parse(wanted.value(key, Definition()).dump());
    if (a != b) changed.push_back(key);
  }
  return changed;
}

std::string RequestBody(const Definition& definition) { return dump(definition, -1); }

}  // namespace lurvik::cli
