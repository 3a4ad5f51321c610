// Jobs kept as code: a job's definition without its identifier, times or runtime state, and the
// export document that holds every job's definition. A definition has exactly the members a job
// is created with, in one fixed order: "name", "type", "schedule", "timezone", "enabled",
// "payload" (the JSON value itself, not its text), "timeout_sec", "retry_max", "retry_backoff_sec"
// and "overlap_policy". The export document is {"jobs": [definitions]} sorted by name,
// pretty-printed with two spaces and ending in a newline, so the same jobs always give the same
// bytes and a change diffs as the lines it touches. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lurvik::cli {

using Definition = core::OrderedJson;

// The definition of a job record as the API answers it (its "payload_json" text parsed). Fails
// when a member is missing or of the wrong kind.
core::Result<Definition> DefinitionFromRecord(const core::Json& record);

// A definition as a person wrote it (a file, or flags): only the definition's members are allowed,
// texts are trimmed, absent optional members take the daemon's defaults (enabled true,
// timeout_sec 300, retry_max 0, retry_backoff_sec 10, overlap_policy "skip"), and the result has
// every member in the fixed order. Fails naming the first member that is unknown or of the wrong
// kind, or "name" when there is none. The daemon checks the values themselves.
core::Result<Definition> NormalizeDefinition(const core::Json& input);

// The export document of these definitions (see above).
std::string ExportDocument(std::vector<Definition> definitions);

// The definitions of an export document, each normalised; fails when the text is not such a
// document or when two definitions share a name.
core::Result<std::vector<Definition>> ParseExportDocument(std::string_view text);

// The names of the members whose values differ, in the fixed order. Payloads compare as JSON
// values, so the order of their members and their spacing do not count.
std::vector<std::string> ChangedFields(const Definition& current, const Definition& wanted);

// The body that creates or replaces the job of a definition.
std::string RequestBody(const Definition& definition);

}  // namespace lurvik::cli
