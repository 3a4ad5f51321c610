#include "api_fixture.h"

namespace lurvik::api::testing {

ApiTest::ApiTest() {
  auto store = db::Store::OpenAndMigrate(core::Context::Background(), dir_.Join("lurvik.db"));
  if (!store) throw std::runtime_error(store.error().Message());
  store_ = std::move(*store);
  jobs_ = std::make_unique<jobs::Repository>(*store_);
  runs_ = std::make_unique<runs::Repository>(*store_);
  settings_ = std::make_unique<settings::Repository>(*store_);
  events_ = std::make_unique<events::Repository>(*store_);

  deps_.Logger = core::Logger([this](std::string_view line) {
    std::lock_guard lock(logMu_);
    logLines_.emplace_back(line);
  });
  deps_.Store = store_.get();
  deps_.Jobs = jobs_.get();
  deps_.Runs = runs_.get();
  deps_.MaintenanceWorker = &worker_;
  deps_.Events = events_.get();
  deps_.Runner = &runner_;
  deps_.Settings = settings_.get();
  deps_.Scheduler = &scheduler_;
  deps_.StartedAt = core::SystemClock().Now();
}

http::Response ApiTest::Do(std::string method, std::string path, std::string body,
                           http::Headers headers) {
  return DoOn(Router(), std::move(method), std::move(path), std::move(body), std::move(headers));
}

http::Response ApiTest::DoOn(const http::Handler& router, std::string method, std::string path,
                             std::string body, http::Headers headers) {
  http::Request req;
  req.method = std::move(method);
  req.target = path;
  if (size_t q = path.find('?'); q != std::string::npos) {
    req.rawQuery = path.substr(q + 1);
    path.resize(q);
  }
  req.path = std::move(path);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.remoteAddr = "127.0.0.1:50000";
  return router(req);
}

core::OrderedJson ApiTest::Body(const http::Response& res) {
  auto parsed = core::OrderedJson::parse(res.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << res.body;
  return parsed;
}

std::string ApiTest::JobBody(const core::Json& overrides) {
  core::Json body = {{"name", "backup"},
                     {"type", "shell"},
                     {"schedule", "0 3 * * *"},
                     {"timezone", "UTC"},
                     {"payload", {{"command", "echo hi"}}}};
  for (auto& [k, v] : overrides.items()) body[k] = v;
  return body.dump();
}

std::string ApiTest::CreateJob(const std::string& body) {
  auto res = Do("POST", "/jobs", body);
  EXPECT_EQ(res.status, 201) << res.body;
  return Body(res).value("id", "");
}

std::vector<StoredEvent> ApiTest::Events() {
  auto conn = store_->Acquire(core::Context::Background());
  auto stmt = conn->Prepare(
      "SELECT level, category, message, meta_json FROM events ORDER BY created_at, rowid");
  std::vector<StoredEvent> out;
  while (*stmt->Step()) {
    auto meta = stmt->OptText(3);
    out.push_back({stmt->Text(0), stmt->Text(1), stmt->Text(2),
                   meta ? core::Json::parse(*meta) : core::Json()});
  }
  return out;
}

void ApiTest::Exec(const std::string& sql) {
  auto conn = store_->Acquire(core::Context::Background());
  ASSERT_TRUE(conn.has_value());
  auto st = conn->ExecScript(sql);
  ASSERT_TRUE(st.has_value()) << core::ErrorText(st);
}

std::vector<core::OrderedJson> ApiTest::LogLines() {
  std::lock_guard lock(logMu_);
  std::vector<core::OrderedJson> out;
  for (const auto& line : logLines_) out.push_back(core::OrderedJson::parse(line));
  return out;
}

}  // namespace lurvik::api::testing
