#include "app/web_front.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testutil/temp_dir.h"

namespace lurvik::app {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

const std::string kIndex = "<!doctype html><title>lurvik</title>\n";
const std::string kAppJS = "export const answer = 42;\n";

http::Request request(std::string method, std::string path, std::string rawQuery = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawQuery = std::move(rawQuery);
  r.target = r.rawQuery.empty() ? path : path + "?" + r.rawQuery;
  return r;
}

// The body as the server sends it: the part of the file the answer names, or its text.
std::string bodyOf(const http::Response& res) {
  if (!res.bodyFile) return res.body;
  std::string out(res.bodyFile->size(), '\0');
  EXPECT_EQ(::pread(res.bodyFile->fd(), out.data(), out.size(),
                    static_cast<off_t>(res.bodyFile->offset())),
            static_cast<ssize_t>(out.size()));
  return out;
}

// A fake API router that answers 299 with the path and target it was given.
http::Response fakeAPI(const http::Request& req) {
  http::Response res;
  res.status = 299;
  res.body = "api " + req.method + " " + req.path + " target=" + req.target;
  return res;
}

// An interface directory with an index, a script, a favicon, a nested index, a directory
// without an index, and a file beside the directory that must never be served through it.
class WebFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_ = tmp_.Join("ui/dist");
    ::mkdir(tmp_.Join("ui").c_str(), 0755);
    ::mkdir(dist_.c_str(), 0755);
    ::mkdir((dist_ + "/assets").c_str(), 0755);
    ::mkdir((dist_ + "/sub").c_str(), 0755);
    ::mkdir((dist_ + "/files.d").c_str(), 0755);
    WriteFile(dist_ + "/index.html", kIndex);
    WriteFile(dist_ + "/assets/app.js", kAppJS);
    WriteFile(dist_ + "/favicon.png", "\x89PNG\r\n\x1A\nrest");
    WriteFile(dist_ + "/sub/index.html", "nested");
    WriteFile(dist_ + "/files.d/<b>.txt", "x");
    WriteFile(dist_ + "/notes.unknownext", "plain words\n");
    WriteFile(dist_ + "/blob.unknownext", std::string("\x00\x01\x02", 3));
    WriteFile(tmp_.Join("ui/secret.txt"), "secret");
    EXPECT_EQ(::symlink(tmp_.Join("ui/secret.txt").c_str(), (dist_ + "/outside.txt").c_str()), 0);
    EXPECT_EQ(::symlink(tmp_.Join("ui").c_str(), (dist_ + "/outside-dir").c_str()), 0);
    EXPECT_EQ(::symlink("assets/app.js", (dist_ + "/inside.js").c_str()), 0);
    auto [handler, dir] = newHTTPHandlerFrom(fakeAPI, {dist_});
    handler_ = std::move(handler);
    EXPECT_EQ(dir, dist_);
  }

  http::Response get(const std::string& path, http::Headers headers = {}) {
    http::Request r = request("GET", path);
    r.headers = std::move(headers);
    return handler_(r);
  }

  TempDir tmp_;
  std::string dist_;
  http::Handler handler_;
};

TEST_F(WebFrontTest, RoutesEachPathToTheAPIIndexOrFiles) {
  const std::string kNotFound = "404 page not found\n";
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;  // exact body; "" leaves it unchecked
    std::string location = "";
  };
  const Case cases[] = {
      {"GET", "/", 200, kIndex},
      {"GET", "/index.html", 301, "", "./"},
      {"GET", "/INDEX.HTML", 200, kIndex},
      {"GET", "/runs/abc", 299, "api GET /runs/abc target=/runs/abc"},
      {"GET", "/health/", 299, "api GET /health/ target=/health/"},
      {"GET", "/settings/retention", 299, "api GET /settings/retention target=/settings/retention"},
      {"GET", "/schedule/next", 299, "api GET /schedule/next target=/schedule/next"},
      {"GET", "/jobsx", 200, kIndex},
      {"GET", "/Jobs", 200, kIndex},
      {"GET", "/apix", 200, kIndex},
      {"GET", "/api/health", 299, "api GET /health target="},
      {"GET", "/api", 299, "api GET / target="},
      {"GET", "/api/", 299, "api GET / target="},
      {"DELETE", "/api/jobs/x", 299, "api DELETE /jobs/x target="},
      {"GET", "/assets/app.js", 200, kAppJS},
      {"GET", "/assets/missing.js", 404, kNotFound},
      {"GET", "/some/client/route", 200, kIndex},
      {"GET", "/some/client/route/", 200, kIndex},
      {"POST", "/some/client/route", 404, kNotFound},
      {"PUT", "/assets/app.js", 404, kNotFound},
      {"POST", "/api/jobs", 299, "api POST /jobs target="},
      {"POST", "/jobs", 299, "api POST /jobs target=/jobs"},
      {"PROPFIND", "/jobs", 299, "api PROPFIND /jobs target=/jobs"},
      // Nothing above the directory is reachable, however the path climbs.
      {"GET", "/../secret.txt", 404, kNotFound},
      {"GET", "/assets/../../secret.txt", 404, kNotFound},
      {"GET", "/../secret", 400, "invalid URL path\n"},
      // Canonical forms: a nested index and slashes on files and directories.
      {"GET", "/sub/index.html", 301, "", "./"},
      {"GET", "/assets/app.js/", 301, "", "../app.js"},
      {"GET", "/files.d", 301, "", "files.d/"},
      // A version segment names the same files; the index still answers client routes.
      {"GET", "/v/0123abcd/assets/app.js", 200, kAppJS},
      {"GET", "/v/any/favicon.png", 200, ""},
      {"GET", "/v/0123abcd/", 200, kIndex},
      {"GET", "/v/0123abcd/../../secret.txt", 404, kNotFound},
      {"GET", "/v//assets/app.js", 404, kNotFound},
      {"GET", "/v/0123abcd/assets/missing.js", 404, kNotFound},
      // A link inside the directory that leads out of it is not followed; one within it is.
      {"GET", "/outside.txt", 404, kNotFound},
      {"GET", "/outside-dir/secret.txt", 404, kNotFound},
      {"GET", "/inside.js", 200, kAppJS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::Response res = handler_(request(c.method, c.path));
    EXPECT_EQ(res.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(bodyOf(res), c.body);
    }
    EXPECT_EQ(res.headers.Get("Location"), c.location);
  }
}

TEST_F(WebFrontTest, IndexAndFaviconCarryTheirCachingHeaders) {
  for (const std::string path : {"/", "/INDEX.HTML", "/jobs-page/x"}) {
    SCOPED_TRACE(path);
    http::Response res = get(path);
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store, max-age=0");
    EXPECT_EQ(res.headers.Get("Pragma"), "no-cache");
    EXPECT_EQ(res.headers.Get("Expires"), "0");
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(res.headers.Get("Last-Modified").empty());
  }
  http::Response icon = get("/favicon.png");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.headers.Get("Cache-Control"), "no-cache, max-age=0, must-revalidate");
  EXPECT_EQ(icon.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(icon.headers.Values("Cache-Control").size(), 1u);

  for (const std::string path : {"/assets/app.js", "/v/abc/assets/app.js"}) {
    http::Response script = get(path);
    EXPECT_EQ(script.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_FALSE(script.headers.Has("Cache-Control"));
    EXPECT_FALSE(script.headers.Has("Expires"));
    EXPECT_FALSE(script.headers.Has("ETag"));
  }
  EXPECT_FALSE(get("/runs/x").headers.Has("Cache-Control"));
}

TEST_F(WebFrontTest, ContentTypeComesFromTheFirstBytesForUnknownExtensions) {
  EXPECT_EQ(get("/notes.unknownext").headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get("/blob.unknownext").headers.Get("Content-Type"), "application/octet-stream");
}

TEST_F(WebFrontTest, DirectoryWithoutIndexIsListedWithNamesAsText) {
  http::Response res = get("/files.d/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("<a href=\"./%3Cb%3E.txt\">&lt;b&gt;.txt</a>"), std::string::npos)
      << res.body;
}

TEST_F(WebFrontTest, ConditionalRequestsAndByteRanges) {
  const std::string modified(get("/assets/app.js").headers.Get("Last-Modified"));
  const std::string size = std::to_string(kAppJS.size());
  struct Case {
    std::string name;
    http::Headers headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"unchanged since", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"changed since", {{"If-Modified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 200, kAppJS, ""},
      {"unparsable date", {{"If-Modified-Since", "yesterday"}}, 200, kAppJS, ""},
      {"unmodified since earlier",
       {{"If-Unmodified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}},
       412,
       "",
       ""},
      {"first bytes", {{"Range", "bytes=0-5"}}, 206, "export", "bytes 0-5/" + size},
      {"open end", {{"Range", "bytes=20-"}}, 206, kAppJS.substr(20), "bytes 20-25/" + size},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "2;\n", "bytes 23-25/" + size},
      {"end past size", {{"Range", "bytes=24-999"}}, 206, ";\n", "bytes 24-25/" + size},
      {"start past size", {{"Range", "bytes=26-"}}, 416, "", "bytes */" + size},
      {"reversed", {{"Range", "bytes=5-1"}}, 416, "", "bytes */" + size},
      {"other unit", {{"Range", "items=0-1"}}, 200, kAppJS, ""},
      {"several ranges", {{"Range", "bytes=0-1,4-5"}}, 200, kAppJS, ""},
      {"if-range matches",
       {{"Range", "bytes=0-5"}, {"If-Range", modified}},
       206,
       "export",
       "bytes 0-5/" + size},
      {"if-range stale",
       {{"Range", "bytes=0-5"}, {"If-Range", "Thu, 01 Jan 1998 00:00:00 GMT"}},
       200,
       kAppJS,
       ""},
  };
  ASSERT_EQ(kAppJS.size(), 26u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res = get("/assets/app.js", c.headers);
    EXPECT_EQ(res.status, c.status);
    if (c.status != 412 && c.status != 416) {
      EXPECT_EQ(bodyOf(res), c.body);
    }
    // File content is streamed from the open file, never read into the answer.
    EXPECT_EQ(res.bodyFile != nullptr, c.status == 200 || c.status == 206);
    EXPECT_EQ(res.headers.Get("Content-Range"), c.contentRange);
  }
}

TEST_F(WebFrontTest, HeadSendsTheLengthWithoutTheBody) {
  http::Response res = handler_(request("HEAD", "/assets/app.js"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(bodyOf(res), "");
  EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(kAppJS.size()));
}

TEST_F(WebFrontTest, RemovedIndexAnswers404WithoutSearchingAgain) {
  ASSERT_EQ(::unlink((dist_ + "/index.html").c_str()), 0);
  http::Response res = get("/");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(get("/assets/app.js").status, 200);
}

TEST_F(WebFrontTest, UnreadableFileIsForbidden) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind the superuser";
  ASSERT_EQ(::chmod((dist_ + "/assets/app.js").c_str(), 0), 0);
  http::Response res = get("/assets/app.js");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "403 Forbidden\n");
}

TEST(WebFrontResolve, FirstCandidateWithAnIndexFileWins) {
  TempDir tmp;
  ::mkdir(tmp.Join("good").c_str(), 0755);
  WriteFile(tmp.Join("good/index.html"), "x");
  ::mkdir(tmp.Join("dirindex").c_str(), 0755);
  ::mkdir(tmp.Join("dirindex/index.html").c_str(), 0755);
  ::mkdir(tmp.Join("empty").c_str(), 0755);
  ASSERT_EQ(::symlink(tmp.Join("good/index.html").c_str(), tmp.Join("empty/index.html").c_str()),
            0);
  std::string good = tmp.Join("good");
  struct Case {
    std::vector<std::string> candidates;
    std::string want;
  };
  const Case cases[] = {
      {{"   ", good}, good},
      {{"\t" + good + " \n", tmp.Join("empty")}, good},
      {{tmp.Join("dirindex"), tmp.Join("missing"), good}, good},
      {{tmp.Join("empty"), good}, tmp.Join("empty")},  // links are followed
      {{"", tmp.Join("dirindex")}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstUIDistDir(c.candidates), c.want);
  }
}

TEST(WebFrontResolve, CandidatesIncludeTheExecutablesDirectoryWhenKnown) {
  EXPECT_EQ(uiDistCandidates(" mine ", ""),
            (std::vector<std::string>{" mine ", "ui/dist", "../ui/dist"}));
  EXPECT_EQ(uiDistCandidates("ui/dist", "/opt/lurvik/bin/daemon"),
            (std::vector<std::string>{"ui/dist", "ui/dist", "../ui/dist", "/opt/lurvik/bin/ui/dist",
                                      "/opt/lurvik/ui/dist"}));
}

TEST(WebFrontResolve, WithoutADirectoryEverythingGoesToTheAPI) {
  TempDir tmp;
  auto [handler, dir] = newHTTPHandlerFrom(fakeAPI, {"  ", tmp.Join("none")});
  EXPECT_EQ(dir, "");
  EXPECT_EQ(handler(request("GET", "/")).body, "api GET / target=/");
  EXPECT_EQ(handler(request("POST", "/some/route")).body,
            "api POST /some/route target=/some/route");
  EXPECT_EQ(handler(request("GET", "/api/jobs")).body, "api GET /jobs target=");
}

TEST(WebFrontPaths, IsAPIPath) {
  const std::pair<std::string, bool> cases[] = {
      {"/api", true},
      {"/api/", true},
      {"/api/x", true},
      {"/apix", false},
      {"/health", true},
      {"/health/", true},
      {"/healthz", false},
      {"/jobs", true},
      {"/Jobs", false},
      {"/runs/x", true},
      {"/maintenance/purge", true},
      {"/storage/usage", true},
      {"/settings", true},
      {"/schedule/next", true},
      {"/", false},
      {"/index.html", false},
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isAPIPath(path), want) << path;
}

}  // namespace
}  // namespace lurvik::app
