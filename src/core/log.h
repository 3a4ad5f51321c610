// The process log: one JSON object per line, members in the order "time", "level", "msg", the
// bound fields (only "component" in this system), then the record's own fields in the order
// given. Records below the minimum level (INFO) are dropped. A Logger is a cheap value; copies and
// derived loggers share one sink, which writes each line with one call under a lock, so loggers
// are safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lurvik::core {

enum class Level { kDebug, kInfo, kWarn, kError };

// One key and value of a record. Strings, integers and booleans become JSON values of those
// kinds; an Error becomes its message text.
struct Field {
  template <typename T>
  requires std::is_constructible_v<nlohmann::ordered_json, T> Field(std::string k, T&& v)
      : key(std::move(k)), value(std::forward<T>(v)) {}
  Field(std::string k, const Error& e) : key(std::move(k)), value(e.Message()) {}
  std::string key;
  nlohmann::ordered_json value;
};

// Receives finished lines, each ending in a newline. The default writes to standard output.
using LogSink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // A logger writing to standard output.
  Logger();
  // A logger writing to sink; for tests.
  explicit Logger(LogSink sink, Level minLevel = Level::kInfo);

  // A logger that adds key=value to every record, after "msg" and before the record's fields.
  Logger With(std::string key, nlohmann::ordered_json value) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, fields);
  }

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> bound_;
};

// Local time as RFC 3339 with exactly three fractional digits and the zone offset ("Z" at
// offset zero), as used in the "time" member.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

}  // namespace lurvik::core
