// The daemon's configuration: a plain record filled once from LURVIK_* environment variables at
// start and passed by value from then on. There is no configuration file and no command-line
// option. An unset or empty variable gives the default written next to its field, and a bad number
// silently gives the default as well: nothing here ever reports an error. Reading the environment
// is not synchronised with setenv, so FromEnv belongs at the start of the process.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace lurvik::config {

inline constexpr std::int64_t defaultRunnerConcurrency = 4;
// The most runner workers the daemon agrees to start. Each worker is a thread, and each run it
// executes adds a process and an output thread; far beyond this the system's per-user limits on
// threads and processes (about 2000 on a stock macOS) fail thread creation part-way.
inline constexpr std::int64_t maxRunnerConcurrency = 1024;

struct Config {
  // LURVIK_ADDR: host:port of the HTTP listener.
  std::string Addr = "127.0.0.1:9480";
  // LURVIK_DATA_DIR: data directory, relative to the working directory unless absolute.
  std::string DataDir = "var";
  // LURVIK_DB_PATH: the SQLite file; by default DataDir joined with "lurvik.db".
  std::string DBPath = "var/lurvik.db";
  // LURVIK_UI_DIST: preferred directory of the built web interface.
  std::string UIDistDir = "ui/dist";
  // LURVIK_SERVICE_NAME: the service's name, reported by the service commands.
  std::string ServiceName = "lurvik-daemon";
  // LURVIK_SERVICE_LABEL: the launchd label, also the base name of the agent's property list.
  std::string ServiceLabel = "com.lurvik.daemon";
  // LURVIK_RUNNER_CONCURRENCY: number of runner workers; always at least one.
  std::int64_t RunnerConcurrency = defaultRunnerConcurrency;
};

// Reads every LURVIK_* variable. Values are used unchanged (no trimming, no path cleaning, no
// existence checks), except the default DBPath, which is DataDir joined with "lurvik.db" and
// cleaned. A RunnerConcurrency that does not parse, or is zero or less, becomes the default.
Config FromEnv();

// Refuses a configuration the daemon cannot honour: a RunnerConcurrency above
// maxRunnerConcurrency. Checked when the daemon is assembled; the service commands do not use it.
core::Status Validate(const Config& cfg);

// The variable's value when it is set and not empty, else fallback.
std::string getEnv(const char* key, const std::string& fallback);

// The variable parsed as a base-10 signed 64-bit integer (an optional "+" or "-", then decimal
// digits only), or fallback when it is unset, empty or does not parse.
std::int64_t getEnvInt(const char* key, std::int64_t fallback);

}  // namespace lurvik::config
