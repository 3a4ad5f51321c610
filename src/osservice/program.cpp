#include "osservice/program.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/posix.h"
#include "core/syserror.h"

extern char** environ;

namespace lurvik::osservice {
namespace {

// Owns the file actions of one spawn.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

core::Status RunProgram(const std::string& name, const std::vector<std::string>& args,
                        std::string* output) {
  // dup2 in the child clears close-on-exec on the copies that become its standard output and
  // error.
  int fds[2] = {-1, -1};
  if (output != nullptr) {
    if (auto made = core::MakePipe(fds); !made) return core::Fail(made.error());
  }

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(actions.get(), fds[1], 1);
    posix_spawn_file_actions_adddup2(actions.get(), fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, name.c_str(), actions.get(), nullptr, argv.data(), environ);
  closeFd(fds[1]);
  if (rc != 0) {
    closeFd(fds[0]);
    if (rc == ENOENT) {
      return core::Fail(
          fmt::format("exec: {}: executable file not found in $PATH", core::Quote(name)));
    }
    return core::Fail(fmt::format("exec: {}: {}", core::Quote(name), core::ErrnoText(rc)));
  }

  if (output != nullptr) {
    output->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        output->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    closeFd(fds[0]);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Fail(fmt::format("wait: {}", core::ErrnoText(errno)));
  }
  std::string failure = core::ExitStatusText(status);
  if (failure.empty()) return {};
  return core::Fail(std::move(failure));
}

}  // namespace lurvik::osservice
