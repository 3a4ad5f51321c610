// The daemon's start and stop as a user sees them: log lines, exit status, files left behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/daemon_process.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;

struct Daemon {
  TempDir dir;
  int port = FreePort();
  std::unique_ptr<DaemonProcess> proc;

  explicit Daemon(std::map<std::string, std::string> env = {}) {
    env.emplace("LURVIK_ADDR", "127.0.0.1:" + std::to_string(port));
    proc = std::make_unique<DaemonProcess>(BuiltExecutable("daemon"), std::vector<std::string>{},
                                           dir.path(), env);
  }
};

TEST(Lifecycle, StartsServesAndStopsOnSigterm) {
  for (int sig : {SIGTERM, SIGINT}) {
    Daemon d;
    ASSERT_TRUE(d.proc->WaitForLog("daemon started", 30s)) << d.proc->Output();
    auto started = nlohmann::ordered_json::parse(d.proc->LogLines("daemon started")[0]);
    std::vector<std::string> keys;
    for (auto& [k, v] : started.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "version", "addr", "db_path",
                                              "ui_dist_dir", "registered_jobs", "runner_running",
                                              "runner_workers", "maintenance_running"}));
    EXPECT_EQ(started["version"], "v0.1.12");
    EXPECT_EQ(started["db_path"], "var/lurvik.db");
    // Started from a scratch directory, the daemon still finds the interface by its own path: the
    // build tree's parent holds ui/dist. That line follows the started line.
    ASSERT_TRUE(d.proc->WaitForLog("ui static files enabled", 10s)) << d.proc->Output();
    auto ui = d.proc->LogLines("ui static files enabled");
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_TRUE(
        std::string(nlohmann::json::parse(ui[0])["resolved_ui_dist_dir"]).ends_with("/ui/dist"));

    // The server answers once it listens.
    std::string answer;
    for (int i = 0; i < 200 && answer.empty(); ++i) {
      answer = HttpRequest(d.port, "GET", "/jobs/");
      if (answer.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(answer.find("404"), std::string::npos) << answer;

    struct stat st {};
    ASSERT_EQ(stat(d.dir.Join("var").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(stat(d.dir.Join("var/lurvik.db").c_str(), &st), 0);

    d.proc->Signal(sig);
    EXPECT_EQ(d.proc->Wait(15s), 0) << d.proc->Output();
    EXPECT_EQ(d.proc->LogLines("shutdown signal received").size(), 1u);
    EXPECT_TRUE(d.proc->LogLines("daemon stopped with error").empty());
  }
}

TEST(Lifecycle, AddressTakenFailsAfterStartedLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  TempDir dir;
  DaemonProcess proc(BuiltExecutable("daemon"), {}, dir.path(),
                     {{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
  EXPECT_EQ(proc.Wait(30s), 1);
  ::close(fd);
  std::string out = proc.Output();
  auto started = out.find("\"daemon started\"");
  auto failed = out.find("\"daemon stopped with error\"");
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(started, failed);
  EXPECT_NE(out.find("address already in use"), std::string::npos) << out;
}

TEST(Lifecycle, UnusableDatabaseFailsWithoutDamage) {
  TempDir dir;
  std::string notDb = dir.Join("notes.txt");
  std::string text(8192, 'n');
  WriteFile(notDb, text);
  ASSERT_EQ(mkdir(dir.Join("adir").c_str(), 0755), 0);
  for (const std::string& path : {notDb, dir.Join("adir")}) {
    DaemonProcess proc(
        BuiltExecutable("daemon"), {}, dir.path(),
        {{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(FreePort())}, {"LURVIK_DB_PATH", path}});
    EXPECT_EQ(proc.Wait(30s), 1) << path;
    auto lines = proc.LogLines("daemon stopped with error");
    ASSERT_EQ(lines.size(), 1u) << proc.Output();
    EXPECT_FALSE(nlohmann::json::parse(lines[0])["error"].get<std::string>().empty());
    EXPECT_TRUE(proc.LogLines("daemon started").empty());
  }
  EXPECT_EQ(ReadFile(notDb), text);
}

TEST(Lifecycle, AStalledUploadDoesNotHoldTheStop) {
  Daemon d;
  ASSERT_TRUE(d.proc->WaitForLog("daemon started", 30s)) << d.proc->Output();
  // A request whose body never completes is not being handled: the stop closes its connection
  // at once instead of waiting out its budget for it.
  int fd = -1;
  for (int i = 0; i < 200; ++i) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(d.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(fd, 0);
  std::string partial = "POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port) +
                        "\r\nContent-Length: 100\r\n\r\n{\"na";
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  std::this_thread::sleep_for(200ms);  // let the server take the header in
  d.proc->Signal(SIGTERM);
  std::this_thread::sleep_for(500ms);
  d.proc->Signal(SIGINT);  // a second signal during the stop is absorbed
  auto status = d.proc->Wait(30s);
  ::close(fd);
  EXPECT_EQ(status, 0) << d.proc->Output();
  EXPECT_TRUE(d.proc->LogLines("daemon stopped with error").empty()) << d.proc->Output();
}

TEST(Lifecycle, CommandErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"service"}, "usage: daemon service <install|uninstall>"},
      {{"service", "start"}, "unsupported service command \"start\""},
      {{"--help"}, "unsupported command \"--help\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    DaemonProcess proc(BuiltExecutable("daemon"), c.args, dir.path(), {});
    EXPECT_EQ(proc.Wait(30s), 1);
    auto lines = proc.LogLines("command failed");
    ASSERT_EQ(lines.size(), 1u) << proc.Output();
    EXPECT_EQ(nlohmann::json::parse(lines[0])["error"], c.error);
  }
}

}  // namespace
}  // namespace lurvik::testutil
