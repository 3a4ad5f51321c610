#include "e2e/client_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "e2e/daemon_process.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {

ClientProcess::ClientProcess(const std::vector<std::string>& args, const std::string& dir,
                             const std::map<std::string, std::string>& env,
                             const std::string& stdinText) {
  // Each client of a test writes its own files, so several may run at once.
  static std::atomic<int> counter{0};
  std::string base = dir + "/client-" + std::to_string(++counter);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  std::string inPath = base + ".in";
  WriteFile(inPath, stdinText);

  std::vector<std::string> envStrings = MergedEnvironment(env);
  std::vector<char*> envp = ExecVector(envStrings);
  std::vector<std::string> argStrings = {BuiltExecutable("lurvik")};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = ExecVector(argStrings);

  pid_ = ::fork();
  if (pid_ == 0) {
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

ClientProcess::~ClientProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> ClientProcess::Wait(std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool ClientProcess::WaitForOutput(const std::string& text, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ClientProcess::Out() const { return ReadFile(outPath_); }
std::string ClientProcess::Err() const { return ReadFile(errPath_); }

ClientResult RunClient(const std::vector<std::string>& args, const std::string& dir,
                       const std::map<std::string, std::string>& env,
                       const std::string& stdinText) {
  ClientProcess p(args, dir, env, stdinText);
  std::optional<int> status = p.Wait(std::chrono::seconds(60));
  return ClientResult{status.value_or(-1), p.Out(), p.Err()};
}

}  // namespace lurvik::testutil
