// Static files over plain Requests: a file server rooted at a directory, and the single-file
// answer both it and the web front use. A file answer carries a content type from the extension
// (or from the first bytes when the extension is unknown), "Last-Modified" and
// "Accept-Ranges: bytes"; it answers "If-Modified-Since" with 304, "If-Unmodified-Since" with 412,
// and one byte range ("Range", honoured "If-Range") with 206 or 416. A request for a path ending
// in "/index.html" is redirected to "./". Files are opened at each request and a body is streamed
// from the open file as the answer is sent (Response::bodyFile); nothing is cached.
// The functions keep no state and are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace lurvik::http {

// The content type for a file name's extension (letter case ignored), or "" when unknown.
std::string_view ContentTypeForName(std::string_view name);

// The content type guessed from a file's first bytes: HTML, PNG, GIF, JPEG, PDF, plain UTF-8 text
// or "application/octet-stream".
std::string_view SniffContentType(std::string_view head);

// Answers req with the file at path (a file-system path, not a URL). A request path with a ".."
// element is refused with 400 "invalid URL path"; a request path ending in "/index.html" gets a
// 301 to "./". A missing file answers 404 "404 page not found", an unreadable one 403
// "403 Forbidden". A directory answers its own "index.html" or else a listing.
Response ServeFile(const Request& req, const std::string& path);

// A handler that maps the lexically cleaned request path to a file below root and answers it as
// ServeFile does. No request path reaches above root: ".." elements are resolved against the
// path itself before it is joined to root, and a symbolic link below root that resolves to a
// place outside it answers 404 as a missing file does. A directory requested without its trailing
// slash is redirected to it, and a file requested with one is redirected to its name.
Handler FileServer(std::string root);

}  // namespace lurvik::http
