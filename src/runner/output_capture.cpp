#include "runner/output_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "core/fs.h"
#include "core/syserror.h"
#include "core/text.h"

namespace lurvik::runner {

namespace {

// Writes all of bytes, resuming after short writes and interruptions.
core::Result<size_t> writeAll(int fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

std::string RunFilePath(std::string_view directory, std::string_view runId,
                        std::string_view suffix) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += runId;
  path += suffix;
  return path;
}

size_t tailBuffer::Write(std::string_view bytes) {
  if (max_ == 0) return bytes.size();
  if (bytes.size() >= max_) {
    buf_.assign(bytes.substr(bytes.size() - max_));
  } else {
    buf_.append(bytes);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  return bytes.size();
}

outputCapture::outputCapture(outputCapture&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      tailer_(std::move(other.tailer_)),
      written_(other.written_),
      closed_(std::exchange(other.closed_, true)) {}

outputCapture::~outputCapture() { CloseAndMaybeKeep(false); }

core::Result<size_t> outputCapture::Write(std::string_view bytes) {
  if (closed_) return core::Fail("output_capture_closed");
  tailer_.Write(bytes);
  written_ += static_cast<int64_t>(bytes.size());
  return writeAll(fd_, bytes, path_);
}

outputCapture::Closed outputCapture::CloseAndMaybeKeep(bool keep) {
  if (closed_) return {keep ? path_ : std::string(), std::nullopt};
  closed_ = true;
  std::optional<core::Error> err;
  // The descriptor is gone after close() even when it reports an error, so it is never retried.
  if (::close(std::exchange(fd_, -1)) != 0) err = core::SysError("close", path_, errno);
  if (!keep) {
    ::unlink(path_.c_str());
    return {std::string(), err};
  }
  return {path_, err};
}

core::Result<outputCapture> newOutputCapture(std::string_view directory, std::string_view runId) {
  std::string_view dir = core::TrimSpace(directory);
  if (dir.empty()) return core::Fail("output_dir_required");
  if (auto made = core::MakeDirs(std::string(directory), 0755); !made)
    return core::Fail(made.error());
  std::string path = RunFilePath(directory, runId, kOutputFileSuffix);
  // Close-on-exec: other workers start processes at any moment and must not inherit the file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  return outputCapture(std::move(path), fd);
}

core::Result<std::string> writeFailureOutputFile(std::string_view directory, std::string_view runId,
                                                 std::string_view content) {
  if (core::TrimSpace(directory).empty() || content.empty()) return std::string();
  if (auto made = core::MakeDirs(std::string(directory), 0755); !made)
    return core::Fail(made.error());
  std::string path = RunFilePath(directory, runId, kOutputFileSuffix);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  auto written = writeAll(fd, content, path);
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (!written) return core::Fail(written.error());
  if (closeErr != 0) return core::Fail(core::SysError("close", path, closeErr));
  return path;
}

}  // namespace lurvik::runner
