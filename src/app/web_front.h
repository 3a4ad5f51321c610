// The web front: the one handler the HTTP server calls. It sends API paths to the API router, at
// the server root and under "/api" (with the prefix removed), and serves the web interface's
// files from a directory on disk for every other GET or HEAD, with the interface's index for
// client-side routes. The directory is chosen once, when the handler is built; its files are
// read at each request. Everything here is stateless after construction and thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"

namespace lurvik::app {

// The API's first path segments that are recognised without "/api".
inline constexpr std::array<std::string_view, 7> rootAPIPrefixes = {
    "/health", "/jobs", "/runs", "/maintenance", "/storage", "/settings", "/schedule"};

// The handler for the HTTP server and the web-interface directory it serves ("" when none was
// found, and the handler is then the API router alone for every path and method).
std::pair<http::Handler, std::string> newHTTPHandler(http::Handler apiHandler,
                                                     std::string_view uiDistDir);

// A handler that gives apiHandler the requests under "/api" with that prefix removed ("/api" and
// "/api/" become "/"), and every other request unchanged.
http::Handler apiAliasHandler(http::Handler apiHandler);

// Whether a decoded request path belongs to the API: "/api" and below, or one of rootAPIPrefixes
// exactly or followed by "/". Letter case counts.
bool isAPIPath(std::string_view path);

// The directories tried for the web interface, in order: preferred, "ui/dist", "../ui/dist",
// then, when executablePath is not empty, its directory joined with "ui/dist" and with
// "../ui/dist".
std::vector<std::string> uiDistCandidates(std::string_view preferred,
                                          std::string_view executablePath);

// The first candidate, white space trimmed, whose "index.html" exists and is not a directory
// (symbolic links followed), as written; "" when none qualifies. The executable's path is the
// one the system reports, made absolute against the start directory.
std::string resolveUIDistDir(std::string_view preferred);

// The first qualifying directory among candidates, as resolveUIDistDir chooses.
std::string firstUIDistDir(const std::vector<std::string>& candidates);

// newHTTPHandler over an explicit candidate list instead of the five standard ones.
std::pair<http::Handler, std::string> newHTTPHandlerFrom(
    http::Handler apiHandler, const std::vector<std::string>& candidates);

}  // namespace lurvik::app
