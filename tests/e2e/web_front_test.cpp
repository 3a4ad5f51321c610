// The web front through the real server: the interface's files and the API alias, all behind the
// local-request guard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/daemon_process.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

TEST(WebFront, ServesTheConfiguredInterfaceAndTheAPIBehindTheGuard) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("my-ui").c_str(), 0755), 0);
  WriteFile(dir.Join("my-ui/index.html"), "<!doctype html><title>mine</title>\n");
  int port = FreePort();
  DaemonProcess proc(BuiltExecutable("daemon"), {}, dir.path(),
                     {{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(port)},
                      {"LURVIK_UI_DIST", " " + dir.Join("my-ui") + " "}});
  ASSERT_TRUE(proc.WaitForLog("ui static files enabled", 30s)) << proc.Output();
  auto line = nlohmann::json::parse(proc.LogLines("ui static files enabled")[0]);
  EXPECT_EQ(line["resolved_ui_dist_dir"], dir.Join("my-ui"));
  EXPECT_TRUE(proc.LogLines("ui dist not found; serving API only").empty());

  std::string index;
  for (int i = 0; i < 200 && index.empty(); ++i) {
    index = HttpRequest(port, "GET", "/some/client/route");
    if (index.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(index.starts_with("HTTP/1.1 200")) << index;
  EXPECT_NE(index.find("Cache-Control: no-store, max-age=0\r\n"), std::string::npos) << index;
  EXPECT_NE(index.find("<title>mine</title>"), std::string::npos) << index;

  std::string health = HttpRequest(port, "GET", "/api/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_NE(health.find("\"status\":\"ok\""), std::string::npos) << health;

  EXPECT_TRUE(HttpRequest(port, "POST", "/some/client/route").starts_with("HTTP/1.1 404"));
  // A second Host header is refused before the interface's files are reached.
  std::string foreign = HttpRequest(port, "GET", "/", "", "Host: evil.example\r\n");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403")) << foreign;
  EXPECT_NE(foreign.find("forbidden_host"), std::string::npos);

  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(15s), 0) << proc.Output();
}

}  // namespace
}  // namespace lurvik::testutil
