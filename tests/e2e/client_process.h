// Drives the built terminal client as a black box: runs it with arguments, an environment and a
// standard input, and collects its standard output, standard error and exit status. A client can
// also be left running (a follower) while the test acts, and its output read as it grows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lurvik::testutil {

struct ClientResult {
  int status = -1;  // the exit status, or 128+signal; -1 when it did not end in time
  std::string out;
  std::string err;
};

class ClientProcess {
 public:
  // Starts the client with args in dir (its output files go there too), env added to the current
  // environment, and stdinText as its standard input.
  ClientProcess(const std::vector<std::string>& args, const std::string& dir,
                const std::map<std::string, std::string>& env, const std::string& stdinText = "");
  ~ClientProcess();

  // Waits for the exit status (the code, or 128+signal); nullopt when it has not exited in time.
  std::optional<int> Wait(std::chrono::seconds limit);
  // Waits until the standard output holds text; false when it has not in time.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit);
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  std::optional<int> status_;
};

// Runs the client to its end (at most 60 s) and returns what it did.
ClientResult RunClient(const std::vector<std::string>& args, const std::string& dir,
                       const std::map<std::string, std::string>& env,
                       const std::string& stdinText = "");

}  // namespace lurvik::testutil
