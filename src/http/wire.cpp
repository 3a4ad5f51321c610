#include "http/wire.h"

#include <boost/beast/http/status.hpp>
#include <ctime>

namespace lurvik::http {

namespace {

void appendFieldValue(std::string& out, std::string_view value) {
  size_t b = value.find_first_not_of(" \t");
  size_t e = value.find_last_not_of(" \t");
  if (b == std::string_view::npos) return;
  // A field value holds visible characters, spaces and tabs. Line breaks would start a line of
  // their own, and NUL and the other control characters make strict clients refuse the whole
  // answer, so each becomes a space.
  for (char c : value.substr(b, e - b + 1)) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back((u < 0x20 && c != '\t') || u == 0x7F ? ' ' : c);
  }
}

bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when a "Connection" value lists the token "close".
bool listsClose(std::string_view value) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string_view::npos && EqualFold(item.substr(b, e - b + 1), "close")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Formatting the date costs more than the rest of a small answer, and it changes once a second.
std::string_view cachedHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cachedSecond) {
    cached = HttpDate(now);
    cachedSecond = second;
  }
  return cached;
}

}  // namespace

// RFC 9110 token characters, the only ones a method or a field name may use.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool SplitTarget(std::string_view target, std::string* path, std::string* rawQuery) {
  rawQuery->clear();
  if (target == "*") {
    *path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target[0] != '/') {
    // An absolute URL, as a proxy would send it: the path starts after the authority.
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    for (char c : target.substr(0, scheme)) {
      if (!((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && !(c >= '0' && c <= '9') && c != '+' &&
          c != '-' && c != '.') {
        return false;
      }
    }
    size_t slash = target.find_first_of("/?", scheme + 3);
    if (slash == std::string_view::npos) {
      *path = "/";
      return true;
    }
    target.remove_prefix(slash);
    if (target[0] == '?') {
      *path = "/";
      *rawQuery = std::string(target.substr(1));
      return true;
    }
  }
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    *rawQuery = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  return PercentDecode(target, false, path);
}

bool PercentDecode(std::string_view in, bool plusAsSpace, std::string* out) {
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+' && plusAsSpace) {
      out->push_back(' ');
      continue;
    }
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string StatusText(int status) {
  namespace bh = boost::beast::http;
  std::string_view reason = bh::obsolete_reason(bh::int_to_status(static_cast<unsigned>(status)));
  if (status < 100 || status > 999 || reason == "<unknown-status>") {
    return "status code " + std::to_string(status);
  }
  return std::string(reason);
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

ResponseHead FormatResponseHead(const Response& res, std::string_view method, unsigned version,
                                bool keepAlive) {
  ResponseHead out;
  const int status = res.status;
  const bool head = method == "HEAD";
  const bool noLength = (status >= 100 && status < 200) || status == 204;
  out.sendBody = !head && !noLength && status != 304;

  std::string& t = out.text;
  t.reserve(256);
  t += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  t += std::to_string(status);
  t += ' ';
  t += StatusText(status);
  t += "\r\n";

  bool hasDate = false;
  std::string_view givenLength;
  for (const Headers::Field& f : res.headers) {
    if (!IsToken(f.name)) continue;
    if (EqualFold(f.name, "Content-Length")) {
      givenLength = f.value;
      continue;
    }
    if (EqualFold(f.name, "Connection")) {
      if (listsClose(f.value)) keepAlive = false;
      continue;
    }
    if (EqualFold(f.name, "Transfer-Encoding")) continue;
    if (EqualFold(f.name, "Date")) hasDate = true;
    t += f.name;
    t += ": ";
    appendFieldValue(t, f.value);
    t += "\r\n";
  }

  // A HEAD answer describes the GET answer, so its length is that of the body the handler gave;
  // a handler that produced no body may state the length itself (a file it did not read).
  if (!noLength) {
    std::string length;
    if (status == 304 || (head && res.BodySize() == 0)) {
      if (allDigits(givenLength)) length = std::string(givenLength);
      if (length.empty() && status != 304) length = "0";
    } else {
      length = std::to_string(res.BodySize());
    }
    if (!length.empty()) {
      t += "Content-Length: ";
      t += length;
      t += "\r\n";
    }
  }
  if (!hasDate) {
    t += "Date: ";
    t += cachedHttpDate();
    t += "\r\n";
  }
  if (!keepAlive) {
    t += "Connection: close\r\n";
  } else if (version == 10) {
    t += "Connection: keep-alive\r\n";
  }
  t += "\r\n";
  out.keepAlive = keepAlive;
  return out;
}

Response PlainStatus(int status) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + StatusText(status);
  return r;
}

}  // namespace lurvik::http
