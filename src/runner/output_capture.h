// Output capture for runs: the bounded tail kept in the run record and the per-run output file
// ("<run id>.log" in the runner's output directory) kept only when a run does not succeed.
// tailBuffer and outputCapture are single-owner objects with no locking: one copying loop writes
// into them. writeFailureOutputFile is stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lurvik::runner {

// Bytes of output kept in a run record.
inline constexpr size_t kOutputTailBytes = 8192;

// The last max bytes written. A tail holds bytes, not characters: it may begin inside a
// multi-byte character.
class tailBuffer {
 public:
  explicit tailBuffer(size_t max) : max_(max) {}

  // Always takes every byte and reports them all as written.
  size_t Write(std::string_view bytes);
  const std::string& String() const { return buf_; }

 private:
  size_t max_;
  std::string buf_;
};

// The sink of one run's output: every byte goes to the tail and to the output file, in order.
// Destroying a capture that was not closed closes it without keeping the file.
class outputCapture {
 public:
  outputCapture(outputCapture&& other) noexcept;
  outputCapture& operator=(outputCapture&&) = delete;
  outputCapture(const outputCapture&) = delete;
  outputCapture& operator=(const outputCapture&) = delete;
  ~outputCapture();

  // Appends bytes to the tail, then to the file. Returns the count the file took; fails with
  // "output_capture_closed" once closed, or with the file's write error (the tail is updated even
  // then).
  core::Result<size_t> Write(std::string_view bytes);

  struct Closed {
    std::string path;                // the file's path when kept, else empty
    std::optional<core::Error> err;  // the close error, if any
  };
  // Closes the file once; deletes it unless keep. On a capture already closed it touches nothing
  // and gives the path when keep, else empty.
  Closed CloseAndMaybeKeep(bool keep);

  const tailBuffer& tail() const { return tailer_; }
  const std::string& path() const { return path_; }
  // Every byte given to Write, whether or not the file took it.
  int64_t written() const { return written_; }

 private:
  friend core::Result<outputCapture> newOutputCapture(std::string_view, std::string_view);
  outputCapture(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
  tailBuffer tailer_{kOutputTailBytes};
  int64_t written_ = 0;
  bool closed_ = false;
};

// The path of a file of run runId in directory: "<directory>/<runId><suffix>". The run's output
// file has the suffix ".log".
std::string RunFilePath(std::string_view directory, std::string_view runId,
                        std::string_view suffix);
inline constexpr std::string_view kOutputFileSuffix = ".log";

// Creates directory (with parents, 0755) and opens directory/runId.log, created or truncated.
// Fails with "output_dir_required" for a blank directory, or with the file system's error.
core::Result<outputCapture> newOutputCapture(std::string_view directory, std::string_view runId);

// Writes content as the whole file directory/runId.log (0644) and gives its path. Writes nothing
// and gives "" when the directory is blank or the content is empty.
core::Result<std::string> writeFailureOutputFile(std::string_view directory, std::string_view runId,
                                                 std::string_view content);

}  // namespace lurvik::runner
