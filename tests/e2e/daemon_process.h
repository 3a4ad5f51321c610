// Drives the built daemon executable as a black box: starts it with a chosen environment in a
// temporary working directory, collects its standard output (the JSON log), sends it signals and
// waits for its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lurvik::testutil {

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// The path of the built executable "name" (daemon, cron-next) in the build tree.
std::string BuiltExecutable(const std::string& name);

// This process's environment with env added (and overriding), as "KEY=value" texts.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env);

// Pointers to the texts, null-terminated, as execve takes its argument and environment vectors.
// They stay valid while texts is neither changed nor destroyed.
std::vector<char*> ExecVector(std::vector<std::string>& texts);

class DaemonProcess {
 public:
  // Starts exe with args in workDir, with env added to (and overriding) the current environment.
  DaemonProcess(const std::string& exe, const std::vector<std::string>& args,
                const std::string& workDir, const std::map<std::string, std::string>& env);
  ~DaemonProcess();

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit status (the code, or 128+signal); nullopt when it has not exited in time.
  std::optional<int> Wait(std::chrono::seconds limit);
  // Waits until a log line whose "msg" is msg appears; false when it has not in time.
  bool WaitForLog(const std::string& msg, std::chrono::seconds limit);
  // Everything written to standard output so far.
  std::string Output() const;
  // The parsed log lines whose "msg" is msg, as raw JSON texts.
  std::vector<std::string> LogLines(const std::string& msg) const;

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::optional<int> status_;
};

// Sends one HTTP/1.1 request to 127.0.0.1:port and returns the raw answer ("" on failure).
std::string HttpRequest(int port, const std::string& method, const std::string& path,
                        const std::string& body = "", const std::string& extraHeaders = "");
// HttpRequest retried every 50 ms for up to 10 s while the daemon does not answer yet.
std::string HttpRequestOnceListening(int port, const std::string& method, const std::string& path,
                                     const std::string& body = "");

// The body of a raw HTTP answer as HttpRequest returns it ("" when there is none).
std::string ResponseBody(const std::string& answer);

// The rows a query gives on the database file at dbPath, every column as text ("" for NULL);
// the parameters bind to the query's placeholders in order. Empty when the query fails.
std::vector<std::vector<std::string>> QueryDB(const std::string& dbPath, const std::string& sql,
                                              const std::vector<std::string>& params = {});

// Runs one statement on the database file at dbPath; false when it fails.
bool ExecDB(const std::string& dbPath, const std::string& sql,
            const std::vector<std::string>& params = {});

}  // namespace lurvik::testutil
