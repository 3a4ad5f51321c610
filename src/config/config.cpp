#include "config/config.h"

#include <cstdlib>
#include <string_view>

#include "core/filepath.h"
#include "core/text.h"

namespace lurvik::config {

std::string getEnv(const char* key, const std::string& fallback) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

std::int64_t getEnvInt(const char* key, std::int64_t fallback) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return fallback;
  return core::ParseInt64(value).value_or(fallback);
}

Config FromEnv() {
  const Config defaults;
  Config cfg;
  cfg.Addr = getEnv("LURVIK_ADDR", defaults.Addr);
  cfg.DataDir = getEnv("LURVIK_DATA_DIR", defaults.DataDir);
  // The default database path follows the final data directory, not the default one.
  cfg.DBPath = getEnv("LURVIK_DB_PATH", core::JoinPath({cfg.DataDir, "lurvik.db"}));
  cfg.UIDistDir = getEnv("LURVIK_UI_DIST", defaults.UIDistDir);
  cfg.ServiceName = getEnv("LURVIK_SERVICE_NAME", defaults.ServiceName);
  cfg.ServiceLabel = getEnv("LURVIK_SERVICE_LABEL", defaults.ServiceLabel);
  cfg.RunnerConcurrency = getEnvInt("LURVIK_RUNNER_CONCURRENCY", defaultRunnerConcurrency);
  if (cfg.RunnerConcurrency <= 0) cfg.RunnerConcurrency = defaultRunnerConcurrency;
  return cfg;
}

core::Status Validate(const Config& cfg) {
  if (cfg.RunnerConcurrency > maxRunnerConcurrency) {
    return core::Fail(core::Errorf("LURVIK_RUNNER_CONCURRENCY {} is above the maximum of {}",
                                   cfg.RunnerConcurrency, maxRunnerConcurrency));
  }
  return {};
}

}  // namespace lurvik::config
