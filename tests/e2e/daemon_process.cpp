#include "e2e/daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/awake_clock.h"

extern char** environ;

namespace lurvik::testutil {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string BuiltExecutable(const std::string& name) {
  const char* dir = std::getenv("LURVIK_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> ExecVector(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& s : texts) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

DaemonProcess::DaemonProcess(const std::string& exe, const std::vector<std::string>& args,
                             const std::string& workDir,
                             const std::map<std::string, std::string>& env) {
  outPath_ = workDir + "/stdout.log";
  std::vector<std::string> envStrings = MergedEnvironment(env);
  std::vector<char*> envp = ExecVector(envStrings);
  std::vector<std::string> argStrings = {exe};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = ExecVector(argStrings);

  // Emptied before the fork, not only in the child: a daemon started again in the same directory
  // must never let a reader see the previous daemon's lines as its own.
  ::close(::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void DaemonProcess::Signal(int sig) { ::kill(pid_, sig); }

std::optional<int> DaemonProcess::Wait(std::chrono::seconds limit) {
  auto until = lurvik::core::AwakeClock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (lurvik::core::AwakeClock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string DaemonProcess::Output() const {
  std::ifstream in(outPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> DaemonProcess::LogLines(const std::string& msg) const {
  std::vector<std::string> out;
  std::istringstream lines(Output());
  std::string line;
  while (std::getline(lines, line)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.value("msg", "") == msg) {
      out.push_back(line);
    }
  }
  return out;
}

bool DaemonProcess::WaitForLog(const std::string& msg, std::chrono::seconds limit) {
  auto until = lurvik::core::AwakeClock::now() + limit;
  while (lurvik::core::AwakeClock::now() < until) {
    if (!LogLines(msg).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string HttpRequest(int port, const std::string& method, const std::string& path,
                        const std::string& body, const std::string& extraHeaders) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extraHeaders +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

std::string HttpRequestOnceListening(int port, const std::string& method, const std::string& path,
                                     const std::string& body) {
  std::string answer;
  for (int i = 0; i < 200 && answer.empty(); ++i) {
    answer = HttpRequest(port, method, path, body);
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return answer;
}

std::string ResponseBody(const std::string& answer) {
  auto split = answer.find("\r\n\r\n");
  return split == std::string::npos ? "" : answer.substr(split + 4);
}

namespace {

// Opens dbPath, prepares sql with params bound and hands each row to onRow; false on any failure.
template <typename OnRow>
bool withStatement(const std::string& dbPath, int flags, const std::string& sql,
                   const std::vector<std::string>& params, OnRow onRow) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(dbPath.c_str(), &db, flags, nullptr) == SQLITE_OK;
  sqlite3_stmt* stmt = nullptr;
  if (ok) {
    sqlite3_busy_timeout(db, 5000);
    ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
  }
  for (size_t i = 0; ok && i < params.size(); ++i) {
    ok = sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1,
                           SQLITE_TRANSIENT) == SQLITE_OK;
  }
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) onRow(stmt);
  ok = ok && rc == SQLITE_DONE;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ok;
}

}  // namespace

std::vector<std::vector<std::string>> QueryDB(const std::string& dbPath, const std::string& sql,
                                              const std::vector<std::string>& params) {
  std::vector<std::vector<std::string>> rows;
  bool ok = withStatement(dbPath, SQLITE_OPEN_READONLY, sql, params, [&](sqlite3_stmt* stmt) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const unsigned char* text = sqlite3_column_text(stmt, c);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  });
  if (!ok) rows.clear();
  return rows;
}

bool ExecDB(const std::string& dbPath, const std::string& sql,
            const std::vector<std::string>& params) {
  return withStatement(dbPath, SQLITE_OPEN_READWRITE, sql, params, [](sqlite3_stmt*) {});
}

}  // namespace lurvik::testutil
