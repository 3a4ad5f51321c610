#include "runner/shell_job.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/text.h"
#include "runner/orphans.h"
#include "runner/output_capture.h"
#include "runner/shell_process.h"

namespace lurvik::runner {

namespace {

// The payload's "command": nullopt when the payload is not a JSON object (null counts as an empty
// object) or "command" is neither text nor null; "" when it is missing.
std::optional<std::string> decodeCommand(std::string_view payloadJson) {
  auto doc = nlohmann::json::parse(payloadJson, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("command");
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

runOutcome executeShell(const core::Context& ctx, std::string_view outputDir,
                        std::string_view runId, const jobs::Record& job) {
  return executeShellPayload(ctx, outputDir, runId, job.PayloadJSON, job.TimeoutSec);
}

runOutcome executeShellPayload(const core::Context& ctx, std::string_view outputDir,
                               std::string_view runId, std::string_view payloadJson,
                               int64_t timeoutSec) {
  auto command = decodeCommand(payloadJson);
  if (!command) return failedOutcome("invalid_shell_payload");
  std::string trimmed(core::TrimSpace(*command));
  if (trimmed.empty()) return failedOutcome("command_required");
  auto capture = newOutputCapture(outputDir, runId);
  // The reason (such as "output_dir_required") stays out of the run record by design.
  if (!capture) return failedOutcome("output_capture_create_failed");

  // The shell's group is recorded while it runs, so that a daemon that dies meanwhile ends it at
  // its next start. No record covers the moment from the spawn to the record's rename: a crash
  // then leaves the command running. A record that cannot be written leaves the run as it is,
  // with only that protection lost. The record goes once the shell is reaped; what the command
  // left running in the background lives on, as it does when the daemon stays up. (A crash
  // between the reaping and the removal leaves a record whose group holds only those, and they
  // are ended at the next start.)
  bool recorded = false;
  ShellOptions options;
  options.onStarted = [&](pid_t pid) {
    recorded = WriteGroupRecord(outputDir, runId, pid).has_value();
  };
  auto [runCtx, cancelRun] = core::WithTimeout(ctx, jobTimeout(timeoutSec));
  ShellExit exit = RunShellCommand(
      runCtx, trimmed,
      [&](std::string_view bytes) -> core::Status {
        auto written = capture->Write(bytes);
        if (!written) return core::Fail(written.error());
        return {};
      },
      options);
  if (recorded) RemoveGroupRecord(outputDir, runId);

  runOutcome out;
  out.outputTail = capture->tail().String();
  out.outputBytes = capture->written();
  // The context decides, not the process: a command that finished just as its deadline passed
  // still timed out.
  std::optional<core::Error> ended = runCtx.Err();
  if (ended && ended->Is(core::ErrDeadlineExceeded())) {
    out.status = "timed_out";
    out.errorMsg = "command_timed_out";
  } else if (ended) {
    out.status = "cancelled";
    out.errorMsg = "command_cancelled";
  } else if (!exit.success) {
    out.status = "failed";
    out.exitCode = exit.exitCode;
    out.errorMsg = exit.error;
  } else if (exit.outputError) {
    // The command succeeded but its output could not be kept whole.
    out.status = "failed";
    out.exitCode = 1;
    out.errorMsg = exit.outputError->Message();
  } else {
    out.status = "success";
    out.exitCode = 0;
  }
  out.outputPath = capture->CloseAndMaybeKeep(out.status != "success").path;
  return out;
}

}  // namespace lurvik::runner
