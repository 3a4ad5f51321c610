#include "app/web_front.h"

#include <sys/stat.h>

#include <memory>

#include "core/filepath.h"
#include "core/text.h"
#include "http/static_files.h"
#include "osservice/executable_path.h"

namespace lurvik::app {

namespace {

constexpr std::string_view kAPIPrefix = "/api";
constexpr std::string_view kIndexFile = "index.html";
constexpr std::string_view kFavicon = "favicon.png";
// Scripts and styles are named under "/v/<version>/" by the index (which is never cached): a new
// build names a new version, so a browser that kept the old files by their Last-Modified alone
// fetches the new ones. The version segment is dropped before the file is looked up; any version
// serves the current file.
constexpr std::string_view kVersionedPrefix = "/v/";

// The path without a leading "/v/<version>" (it keeps its "/"), or the path itself.
std::string_view withoutVersion(std::string_view path) {
  if (!path.starts_with(kVersionedPrefix)) return path;
  size_t slash = path.find('/', kVersionedPrefix.size());
  if (slash == std::string_view::npos || slash == kVersionedPrefix.size()) return path;
  return path.substr(slash);
}

bool underPrefix(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// The running executable's path, absolute against the start directory; "" when unknown.
std::string executablePath() {
  std::string reported = osservice::reportedExecutablePath();
  if (reported.empty()) return {};
  std::string_view rel = reported;
  if (rel.starts_with("./")) rel.remove_prefix(2);
  if (core::IsAbsPath(rel)) return std::string(rel);
  const std::string& start = osservice::startDirectory();
  if (start.empty()) return {};
  return core::JoinPath({start, rel});
}

// The last element of a path, trailing slashes ignored.
std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The index is never cached: a new build of the interface must reach the browser at once.
http::Response serveIndex(const http::Request& req, const std::string& indexPath) {
  http::Response res = http::ServeFile(req, indexPath);
  res.headers.Set("Cache-Control", "no-store, max-age=0");
  res.headers.Set("Pragma", "no-cache");
  res.headers.Set("Expires", "0");
  return res;
}

struct Dispatcher {
  http::Handler api;
  http::Handler files;
  std::string indexPath;

  http::Response serve(const http::Request& req) const {
    if (isAPIPath(req.path)) return api(req);
    if (req.method != "GET" && req.method != "HEAD") return http::NotFound();
    if (std::string_view bare = withoutVersion(req.path); bare.size() != req.path.size()) {
      http::Request inner = req;
      inner.path = std::string(bare);
      inner.target.clear();
      return serveUI(inner);
    }
    return serveUI(req);
  }

  http::Response serveUI(const http::Request& req) const {
    std::string_view rel = req.path;
    if (rel.starts_with('/')) rel.remove_prefix(1);
    std::string_view last = lastElement(rel);
    if (rel.empty() || http::EqualFold(rel, kIndexFile) ||
        last.find('.') == std::string_view::npos) {
      return serveIndex(req, indexPath);
    }
    http::Response res = files(req);
    // The favicon changes rarely but must not stick after it does: revalidate every time.
    if (http::EqualFold(last, kFavicon)) {
      res.headers.Set("Cache-Control", "no-cache, max-age=0, must-revalidate");
    }
    return res;
  }
};

}  // namespace

bool isAPIPath(std::string_view path) {
  if (underPrefix(path, kAPIPrefix)) return true;
  for (std::string_view prefix : rootAPIPrefixes) {
    if (underPrefix(path, prefix)) return true;
  }
  return false;
}

http::Handler apiAliasHandler(http::Handler apiHandler) {
  return [api = std::move(apiHandler)](const http::Request& req) {
    if (!underPrefix(req.path, kAPIPrefix)) return api(req);
    http::Request inner = req;
    inner.path = req.path.substr(kAPIPrefix.size());
    if (inner.path.empty()) inner.path = "/";
    // The request line named the outer path; nothing below may read it as this request's.
    inner.target.clear();
    return api(inner);
  };
}

std::vector<std::string> uiDistCandidates(std::string_view preferred,
                                          std::string_view executablePath) {
  std::vector<std::string> out = {std::string(preferred), "ui/dist", "../ui/dist"};
  if (!executablePath.empty()) {
    std::string dir = core::DirName(executablePath);
    out.push_back(core::JoinPath({dir, "ui", "dist"}));
    out.push_back(core::JoinPath({dir, "..", "ui", "dist"}));
  }
  return out;
}

std::string firstUIDistDir(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::string_view dir = core::TrimSpace(candidate);
    if (dir.empty()) continue;
    std::string index = std::string(dir) + "/" + std::string(kIndexFile);
    struct stat st {};
    if (::stat(index.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::string(dir);
  }
  return {};
}

std::string resolveUIDistDir(std::string_view preferred) {
  return firstUIDistDir(uiDistCandidates(preferred, executablePath()));
}

std::pair<http::Handler, std::string> newHTTPHandler(http::Handler apiHandler,
                                                     std::string_view uiDistDir) {
  return newHTTPHandlerFrom(std::move(apiHandler), uiDistCandidates(uiDistDir, executablePath()));
}

std::pair<http::Handler, std::string> newHTTPHandlerFrom(
    http::Handler apiHandler, const std::vector<std::string>& candidates) {
  http::Handler api = apiAliasHandler(std::move(apiHandler));
  std::string dir = firstUIDistDir(candidates);
  if (dir.empty()) return {std::move(api), std::string()};
  auto d = std::make_shared<Dispatcher>();
  d->api = std::move(api);
  d->files = http::FileServer(dir);
  d->indexPath = core::JoinPath({dir, kIndexFile});
  return {[d](const http::Request& req) { return d->serve(req); }, std::move(dir)};
}

}  // namespace lurvik::app
