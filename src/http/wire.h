// The parts of HTTP/1.1 framing that the server does by hand rather than through Beast: splitting
// a request target into its decoded path and query, and writing a Response's status line and
// header block with the fields the server owns ("Content-Length", "Date", "Connection"). Pure
// functions, safe from any thread; kept apart from the socket code so they are tested directly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/message.h"

namespace lurvik::http {

// Splits target into the path with percent-escapes decoded and the raw query. Accepts a path
// ("/a/b?x=1"), "*", and an absolute URL ("http://host/a?x=1", whose path is used; "/" when it
// has none). Returns false for anything else and for a malformed escape ("%zz").
bool SplitTarget(std::string_view target, std::string* path, std::string* rawQuery);

// The status line and header block of an answer, ending with the empty line.
struct ResponseHead {
  std::string text;
  // False when no body may follow: a HEAD request, or a status of 1xx, 204 or 304.
  bool sendBody = true;
  // Whether the connection stays open afterwards: the caller's choice, unless the handler set
  // "Connection: close".
  bool keepAlive = true;
};

// Formats res for a request of the given method and version (10 or 11) that asked for keepAlive.
// The handler's fields are written in order, except "Content-Length", "Transfer-Encoding" and
// "Connection", which the server decides; fields with invalid names are dropped, and line breaks
// and other control characters (a tab excepted) in values become spaces, so that no value can add
// a line of its own or make the answer unreadable. "Content-Length" is the
// body size (for HEAD too, unless the body is empty and the handler gave one); 1xx and 204
// answers carry none, and 304 only the handler's. "Date" is added unless the handler set it.
// res.status must be within 100..999.
ResponseHead FormatResponseHead(const Response& res, std::string_view method, unsigned version,
                                bool keepAlive);

// True when s is a non-empty RFC 9110 token, as a method or a header field name must be.
bool IsToken(std::string_view s);

// Decodes the percent-escapes of in into out ("+" too, as a space, when plusAsSpace: the form
// encoding of query strings). False, with out incomplete, for a malformed escape.
bool PercentDecode(std::string_view in, bool plusAsSpace, std::string* out);

// The reason phrase for a status ("Not Found"), or "status code <n>" for an unknown one.
std::string StatusText(int status);

// An IMF-fixdate as used in the "Date" header: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// A plain-text answer with the given status whose body is "<status> <reason>", as the server
// sends for requests it cannot read.
Response PlainStatus(int status);

}  // namespace lurvik::http
