#include "http/static_files.h"

#include <date/date.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "core/filepath.h"
#include "core/text.h"
#include "http/wire.h"

namespace lurvik::http {

namespace {

using SysSeconds = std::chrono::sys_seconds;

constexpr std::string_view kIndexPage = "/index.html";
constexpr size_t kSniffBytes = 512;

// An open file descriptor, closed when the holder goes away.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Response plainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.headers.Add("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

Response errorForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return NotFound();
    case EACCES:
    case EPERM:
      return plainError(403, "403 Forbidden");
    default:
      return plainError(500, "500 Internal Server Error");
  }
}

// A redirect relative to the request's own path, keeping its query.
Response localRedirect(const Request& req, std::string to) {
  if (!req.rawQuery.empty()) to += "?" + req.rawQuery;
  Response r;
  r.status = 301;
  r.headers.Add("Location", std::move(to));
  return r;
}

bool containsDotDot(std::string_view path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(pos, slash - pos) == "..") return true;
    pos = slash + 1;
  }
  return false;
}

// The last element of a URL path, trailing slashes ignored ("/" for the root).
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return std::string(path.empty() ? "." : "/");
  return std::string(path.substr(path.rfind('/') + 1));
}

// Opens path for reading without blocking on a FIFO; on failure, the errno.
std::expected<Fd, int> openForRead(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(ENOENT);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// Reads len bytes at offset; nullopt when the file ended early or a read failed.
std::optional<std::string> readRange(int fd, int64_t offset, int64_t len) {
  std::string out(static_cast<size_t>(len), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return out;
}

// "If-Modified-Since" and friends accept the three date forms HTTP/1.1 allows.
// GCC 12 at -O2 and above reports date's seconds field as maybe used uninitialised once parse is
// inlined here; the parser assigns it before any use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<SysSeconds> parseHttpDate(std::string_view text) {
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT",
                                             "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* format : kFormats) {
    std::istringstream in{std::string(text)};
    SysSeconds t;
    in >> date::parse(format, t);
    if (!in.fail()) {
      in.peek();
      if (in.eof()) return t;
    }
  }
  return std::nullopt;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeKind { kWhole, kOne, kUnsatisfiable };

struct RangeAnswer {
  RangeKind kind = RangeKind::kWhole;
  ByteRange range;
};

std::optional<int64_t> parseOffset(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a "Range" header against a file of size bytes. Only a single byte range is served as
// 206; a header in another unit or listing several ranges is ignored and the whole file sent,
// which HTTP permits and which spares us multipart answers nobody here asks for.
RangeAnswer parseRange(std::string_view header, int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {};
  std::string_view set = trimBlanks(header.substr(kUnit.size()));
  if (set.find(',') != std::string_view::npos) return {};
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return {RangeKind::kUnsatisfiable, {}};
  std::string_view first = trimBlanks(set.substr(0, dash));
  std::string_view last = trimBlanks(set.substr(dash + 1));
  ByteRange r;
  if (first.empty()) {
    // "-N": the last N bytes.
    std::optional<int64_t> n = parseOffset(last);
    if (!n || *n == 0 || size == 0) return {RangeKind::kUnsatisfiable, {}};
    r.length = std::min(*n, size);
    r.start = size - r.length;
    return {RangeKind::kOne, r};
  }
  std::optional<int64_t> start = parseOffset(first);
  if (!start || *start >= size) return {RangeKind::kUnsatisfiable, {}};
  int64_t end = size - 1;
  if (!last.empty()) {
    std::optional<int64_t> e = parseOffset(last);
    if (!e || *e < *start) return {RangeKind::kUnsatisfiable, {}};
    end = std::min(*e, size - 1);
  }
  r.start = *start;
  r.length = end - *start + 1;
  return {RangeKind::kOne, r};
}

std::string_view extensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// The answer for the regular file open as fd; a body is streamed from fd, which it takes over.
Response answerFile(const Request& req, std::string_view name, const struct stat& st, Fd& fd) {
  const SysSeconds modified{std::chrono::seconds(st.st_mtime)};
  const int64_t size = st.st_size;
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";

  Response res;
  res.headers.Add("Last-Modified", HttpDate(modified));

  // Preconditions. No entity tag is sent, so only "*" can match an If-None-Match, and its
  // presence takes If-Modified-Since out of play, as in the standard order of evaluation.
  if (auto ius = parseHttpDate(req.headers.Get("If-Unmodified-Since")); ius && modified > *ius) {
    return plainError(412, "412 Precondition Failed");
  }
  std::string_view inm = req.headers.Get("If-None-Match");
  bool notModified = false;
  if (!inm.empty()) {
    notModified = getOrHead && trimBlanks(inm) == "*";
  } else if (auto ims = parseHttpDate(req.headers.Get("If-Modified-Since")); ims && getOrHead) {
    notModified = modified <= *ims;
  }
  if (notModified) {
    res.status = 304;
    return res;
  }

  std::string contentType(ContentTypeForName(name));
  if (contentType.empty()) {
    auto head = readRange(fd.get(), 0, std::min<int64_t>(size, kSniffBytes));
    if (!head) return plainError(500, "500 Internal Server Error");
    contentType = SniffContentType(*head);
  }
  res.headers.Add("Content-Type", contentType);
  res.headers.Add("Accept-Ranges", "bytes");

  RangeAnswer range;
  if (std::string_view rh = req.headers.Get("Range"); !rh.empty()) {
    // An "If-Range" that does not name this version of the file asks for the whole of it.
    std::string_view ifRange = req.headers.Get("If-Range");
    std::optional<SysSeconds> ifRangeDate = parseHttpDate(ifRange);
    if (ifRange.empty() || (ifRangeDate && *ifRangeDate == modified)) range = parseRange(rh, size);
  }
  ByteRange send{0, size};
  switch (range.kind) {
    case RangeKind::kWhole:
      break;
    case RangeKind::kUnsatisfiable: {
      Response bad = plainError(416, "invalid range: failed to overlap");
      bad.headers.Add("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    case RangeKind::kOne:
      send = range.range;
      res.status = 206;
      res.headers.Add("Content-Range", "bytes " + std::to_string(send.start) + "-" +
                                           std::to_string(send.start + send.length - 1) + "/" +
                                           std::to_string(size));
      break;
  }

  if (req.method == "HEAD") {
    res.headers.Add("Content-Length", std::to_string(send.length));
    return res;
  }
  // The size is the one just read; should the file shrink before it is sent, the connection ends
  // short of the announced length rather than sending other bytes.
  res.bodyFile = FileBody::Adopt(fd.release(), static_cast<uint64_t>(send.start),
                                 static_cast<uint64_t>(send.length));
  return res;
}

void appendURLEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

Response listDirectory(const Request& req, int fd) {
  int dupFd = ::dup(fd);
  if (dupFd < 0) return plainError(500, "500 Internal Server Error");
  DIR* dir = ::fdopendir(dupFd);
  if (dir == nullptr) {
    ::close(dupFd);
    return plainError(500, "Error reading directory");
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += '/';
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());

  Response res;
  res.headers.Add("Content-Type", "text/html; charset=utf-8");
  std::string& b = res.body;
  b = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    b += "<a href=\"";
    // "./" keeps a name with a colon from reading as a URL scheme.
    b += "./";
    appendURLEscaped(b, name.back() == '/' ? std::string_view(name).substr(0, name.size() - 1)
                                           : std::string_view(name));
    if (name.back() == '/') b += '/';
    b += "\">";
    core::AppendMarkupEscaped(b, name);
    b += "</a>\n";
  }
  b += "</pre>\n";
  if (req.method == "HEAD") {
    res.headers.Add("Content-Length", std::to_string(b.size()));
    b.clear();
  }
  return res;
}

// Answers the file or directory at fsPath. canonicalize adds the file server's redirects that
// put a trailing slash on directories and take it off files.
Response serve(const Request& req, const std::string& fsPath, bool canonicalize) {
  const std::string& url = req.path;
  if (url.ends_with(kIndexPage)) return localRedirect(req, "./");

  auto opened = openForRead(fsPath);
  if (!opened) return errorForErrno(opened.error());
  Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errorForErrno(errno);

  std::string name = fsPath;
  if (S_ISDIR(st.st_mode)) {
    if (url.empty() || url.back() != '/') return localRedirect(req, baseName(url) + "/");
    std::string index = core::JoinPath({fsPath, "index.html"});
    struct stat ist {};
    auto indexFd = openForRead(index);
    if (!indexFd || ::fstat(indexFd->get(), &ist) != 0 || !S_ISREG(ist.st_mode)) {
      return listDirectory(req, fd.get());
    }
    fd = std::move(*indexFd);
    st = ist;
    name = index;
  } else if (canonicalize && !url.empty() && url.back() == '/') {
    return localRedirect(req, "../" + baseName(url));
  }
  if (!S_ISREG(st.st_mode)) return NotFound();
  return answerFile(req, name, st, fd);
}

// The path with every symbolic link resolved, or nullopt when it does not resolve (missing).
std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Whether path, once its links are resolved, lies within root (resolved too). A path that does
// not resolve is let through: opening it answers 404 as for any missing file.
bool staysWithin(const std::string& root, const std::string& path) {
  std::optional<std::string> target = realPath(path);
  if (!target) return true;
  std::optional<std::string> base = realPath(root);
  if (!base) return false;
  if (*target == *base) return true;
  std::string prefix = *base;
  if (prefix.back() != '/') prefix += '/';
  return target->starts_with(prefix);
}

}  // namespace

std::string_view ContentTypeForName(std::string_view name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string_view ext = extensionOf(name);
  if (ext.empty()) return {};
  for (const Entry& e : kTypes) {
    if (EqualFold(e.ext, ext)) return e.type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view head) {
  std::string_view text = head;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  // HTML: a known opening tag followed by a space or ">".
  static constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (std::string_view tag : kHTMLTags) {
    if (startsWithFold(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

Response ServeFile(const Request& req, const std::string& path) {
  if (containsDotDot(req.path)) return plainError(400, "invalid URL path");
  return serve(req, path, false);
}

Handler FileServer(std::string root) {
  return [root = std::move(root)](const Request& req) {
    std::string upath = req.path;
    if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
    // Cleaning an absolute path drops every ".." that would climb above "/", so the joined path
    // stays below root.
    std::string clean = core::CleanPath(upath);
    std::string fsPath = core::JoinPath({root, clean});
    // A symbolic link inside the tree may point anywhere; what it reaches outside is not served.
    // (The check and the open are two steps: whoever can swap a link in between can write the
    // tree itself, so nothing is gained by racing it.)
    if (!staysWithin(root, fsPath)) return NotFound();
    return serve(req, fsPath, true);
  };
}

}  // namespace lurvik::http
