#include "app/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/filepath.h"
#include "version/version.h"

namespace lurvik::app {

using namespace std::chrono_literals;
using core::Context;
using core::Fail;
using core::Status;

namespace {

constexpr auto kOpenBudget = 5s;
constexpr auto kStartBudget = 30s;
constexpr auto kHeaderTimeout = 5s;

// The directory part of a slash-separated path, cleaned ("." when there is none).
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return core::CleanPath(path.substr(0, slash));
}

// mkdir -p with the given permission bits for every directory it creates.
Status makeDirs(const std::string& dir, mode_t mode) {
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial == "." || partial == "..") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(core::Errorf("mkdir {}: {}", partial, std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(core::Errorf("mkdir {}: not a directory", dir));
  }
  return {};
}

}  // namespace

App::App(const config::Config& cfg, const core::Logger& logger) : cfg_(cfg), logger_(logger) {}

App::~App() = default;

core::Result<std::unique_ptr<App>> App::New(const config::Config& cfg, const core::Logger& logger) {
  std::unique_ptr<App> app(new App(cfg, logger));

  // 1. The database directory, with every missing parent.
  std::string dbDir = dirOf(cfg.DBPath);
  if (auto st = makeDirs(dbDir, 0755); !st) return Fail(st.error());

  // 2. Open and migrate under its own budget.
  {
    auto [budget, release] = core::WithTimeout(Context::Background(), kOpenBudget);
    auto store = db::Store::OpenAndMigrate(budget, cfg.DBPath);
    if (!store) return Fail(store.error());
    app->db_ = std::move(*store);
  }

  app->startedAt_ = core::Now();

  // The web front: until it serves the interface's files, the directory is only reported.
  std::error_code ec;
  if (!cfg.UIDistDir.empty() &&
      std::filesystem::is_regular_file(core::JoinPath({cfg.UIDistDir, "index.html"}), ec)) {
    app->resolvedUIDistDir_ = cfg.UIDistDir;
  }

  app->server_ = std::make_unique<http::Server>(cfg.Addr, http::NotFoundHandler(), kHeaderTimeout);
  return app;
}

Status App::Run() {
  auto [budget, release] = core::WithTimeout(Context::Background(), kStartBudget);
  (void)budget;

  logger_.Info("daemon started", {{"version", version::BuildVersion},
                                  {"addr", cfg_.Addr},
                                  {"db_path", cfg_.DBPath},
                                  {"ui_dist_dir", cfg_.UIDistDir},
                                  {"registered_jobs", 0},
                                  {"runner_running", false},
                                  {"runner_workers", 0},
                                  {"maintenance_running", false}});
  if (!resolvedUIDistDir_.empty()) {
    logger_.Info("ui static files enabled", {{"resolved_ui_dist_dir", resolvedUIDistDir_}});
  } else {
    logger_.Warn("ui dist not found; serving API only",
                 {{"configured_ui_dist_dir", cfg_.UIDistDir}});
  }

  auto served = server_->ListenAndServe();
  if (!served && served.error().Is(http::ErrServerClosed())) return {};
  return served;
}

Status App::Shutdown(const Context& ctx) {
  if (auto st = server_->Shutdown(ctx); !st) return st;
  return db_->Close();
}

}  // namespace lurvik::app
