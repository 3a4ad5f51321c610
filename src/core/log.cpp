#include "core/log.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace lurvik::core {

struct Logger::Sink {
  LogSink write;
  Level minLevel;
  std::mutex mu;
};

namespace {

void WriteStdout(std::string_view line) {
  // One write per line keeps lines whole even when several threads log at once.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto millis = duration_cast<milliseconds>(t - secs).count();
  time_t tt = system_clock::to_time_t(secs);
  struct tm local {};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, millis);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  }
  return out;
}

Logger::Logger() : Logger(WriteStdout) {}

Logger::Logger(LogSink sink, Level minLevel)
    : sink_(std::make_shared<Sink>(std::move(sink), minLevel)) {}

Logger Logger::With(std::string key, nlohmann::ordered_json value) const {
  Logger derived = *this;
  derived.bound_.emplace_back(std::move(key), std::move(value));
  return derived;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  if (level < sink_->minLevel) return;
  nlohmann::ordered_json line;
  line["time"] = LogTimestamp(std::chrono::system_clock::now());
  line["level"] = LevelName(level);
  line["msg"] = msg;
  for (const auto& [key, value] : bound_) line[key] = value;
  for (const auto& field : fields) line[field.key] = field.value;
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  std::lock_guard lk(sink_->mu);
  sink_->write(text);
}

}  // namespace lurvik::core
