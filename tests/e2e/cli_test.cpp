// The terminal client against the built daemon: jobs kept as code survive a round trip, a dry
// run changes nothing, runs report their outcome in the exit status, names are resolved or
// refused, --json output parses, a missing daemon is one line and exit status 3, and the
// Kubernetes export is YAML that carries each job's fields.
#include <gtest/gtest.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "e2e/client_process.h"
#include "e2e/daemon_process.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class TerminalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    env_ = {{"LURVIK_ADDR", "127.0.0.1:" + std::to_string(port_)}, {"NO_COLOR", "1"}};
    daemon_.emplace(BuiltExecutable("daemon"), std::vector<std::string>{}, dir_.path(), env_);
    ASSERT_TRUE(daemon_->WaitForLog("daemon started", 30s)) << daemon_->Output();
    HttpRequestOnceListening(port_, "GET", "/health");
  }

  void TearDown() override {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(15s), 0) << daemon_->Output();
  }

  ClientResult Client(const std::vector<std::string>& args, const std::string& stdinText = "") {
    return RunClient(args, dir_.path(), env_, stdinText);
  }

  // Runs the client and fails the test unless it exits 0; its standard output.
  std::string Ok(const std::vector<std::string>& args) {
    ClientResult r = Client(args);
    EXPECT_EQ(r.status, 0) << "lurvik " << ::testing::PrintToString(args) << "\n" << r.out << r.err;
    return r.out;
  }

  // Adds a job and returns its identifier.
  std::string Add(const std::vector<std::string>& flags) {
    std::vector<std::string> args{"--json", "add"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::string out = Ok(args);
    auto doc = json::parse(out, nullptr, false);
    return doc.is_object() ? doc.value("id", "") : "";
  }

  // The identifiers of every job.
  std::vector<std::string> JobIDs() {
    std::vector<std::string> ids;
    auto doc = json::parse(Ok({"jobs", "--json"}), nullptr, false);
    if (doc.is_object()) {
      for (const auto& j : doc["jobs"]) ids.push_back(j["id"]);
    }
    return ids;
  }

  // A table of jobs of every kind the definitions carry.
  void AddJobTable() {
    Add({"--name", "backup", "--schedule", "30 2 * * *", "--tz", "Europe/Berlin", "--command",
         "tar czf /tmp/b.tgz /etc", "--timeout", "900", "--retries", "3", "--backoff", "60"});
    Add({"--name", "ping", "--schedule", "*/5 * * * *", "--tz", "UTC", "--url",
         "http://127.0.0.1:9/ping", "--method", "post", "--header", "X-Token: abc", "--header",
         "Content-Type: application/json", "--body", R"({"up":true})", "--overlap", "allow"});
    Add({"--name", "Nightly Report!", "--schedule", "@daily", "--command",
         "echo 'a \"quoted\" line'", "--paused"});
  }

  TempDir dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::optional<DaemonProcess> daemon_;
};

TEST_F(TerminalClientTest, ExportDeleteImportExportGivesTheSameBytes) {
  AddJobTable();
  ClientResult first = Client({"export", dir_.Join("jobs.json")});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string exported = ReadFile(dir_.Join("jobs.json"));
  ASSERT_NE(exported.find("\"Nightly Report!\""), std::string::npos) << exported;
  EXPECT_EQ(exported.find("\"id\""), std::string::npos) << exported;
  EXPECT_EQ(exported.find("created_at"), std::string::npos) << exported;

  for (const std::string& id : JobIDs()) Ok({"rm", "--yes", id});
  ASSERT_TRUE(JobIDs().empty());

  std::string plan = Ok({"import", dir_.Join("jobs.json")});
  EXPECT_NE(plan.find("+ backup\n"), std::string::npos) << plan;
  EXPECT_NE(plan.find("3 to create, 0 to change, 0 to delete, 0 unchanged"), std::string::npos)
      << plan;

  EXPECT_EQ(Ok({"export"}), exported);
  // Importing what is already there changes nothing.
  EXPECT_NE(Ok({"import", dir_.Join("jobs.json")})
                .find("0 to create, 0 to change, 0 to delete, 3 unchanged"),
            std::string::npos);
}

TEST_F(TerminalClientTest, DryRunPrintsThePlanAndChangesNothing) {
  AddJobTable();
  std::string before = Ok({"export"});
  auto doc = json::parse(before);
  // Sorted by name in byte order: "Nightly Report!", "backup", "ping".
  ASSERT_EQ(doc["jobs"][1]["name"], "backup");
  doc["jobs"][1]["schedule"] = "45 3 * * *";
  doc["jobs"][1]["timeout_sec"] = 60;
  doc["jobs"].erase(0);
  doc["jobs"].push_back({{"name", "new"},
                         {"type", "shell"},
                         {"schedule", "@hourly"},
                         {"timezone", "UTC"},
                         {"payload", {{"command", "true"}}}});
  WriteFile(dir_.Join("wanted.json"), doc.dump(2));

  std::string plan = Ok({"import", "--dry-run", "--prune", dir_.Join("wanted.json")});
  EXPECT_EQ(plan,
            "+ new\n"
            "~ backup: schedule, timeout_sec\n"
            "- Nightly Report!\n"
            "1 to create, 1 to change, 1 to delete, 1 unchanged\n"
            "dry run: nothing changed\n");
  EXPECT_EQ(Ok({"export"}), before);

  // Without --prune nothing is deleted; with it the file is what the daemon holds.
  EXPECT_EQ(Ok({"import", "--dry-run", dir_.Join("wanted.json")}).find("- "), std::string::npos);
  Ok({"import", "--prune", dir_.Join("wanted.json")});
  EXPECT_NE(Ok({"import", "--dry-run", "--prune", dir_.Join("wanted.json")})
                .find("0 to create, 0 to change, 0 to delete, 3 unchanged"),
            std::string::npos);
}

TEST_F(TerminalClientTest, ImportStoppedMidwayReportsWhatWasAndWasNotApplied) {
  WriteFile(dir_.Join("jobs.json"), R"({"jobs": [
    {"name": "a", "type": "shell", "schedule": "@hourly", "timezone": "UTC", "payload": {"command": "true"}},
    {"name": "b", "type": "shell", "schedule": "not a schedule", "timezone": "UTC", "payload": {"command": "true"}},
    {"name": "c", "type": "shell", "schedule": "@daily", "timezone": "UTC", "payload": {"command": "true"}}
  ]})");
  ClientResult r = Client({"import", dir_.Join("jobs.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "import stopped: + b failed: the schedule is not valid (invalid_schedule)\n"
            "applied:\n  + a\n"
            "not applied:\n  + b\n  + c\n");
  EXPECT_EQ(JobIDs().size(), 1u);
}

// Needs the daemon's live output (GET /runs/{id}/output?offset=N): before it, the client can
// print the output only once the run has ended, and this test fails on its first expectation.
TEST_F(TerminalClientTest, RunFollowPrintsALineBeforeTheJobEnds) {
  std::string release = dir_.Join("release");
  Add({"--name", "slow", "--schedule", "0 0 1 1 *", "--tz", "UTC", "--command",
       "echo first line; while [ ! -e '" + release +
           "' ]; do sleep 0.05; done; echo last; exit 3"});
  ClientProcess follower({"run", "slow", "--follow"}, dir_.path(), env_);
  bool early = follower.WaitForOutput("first line\n", 60s);
  std::string seenBeforeEnd = follower.Out();
  WriteFile(release, "");
  EXPECT_TRUE(early) << "the job's first line did not appear while the job was running\n"
                     << follower.Out() << follower.Err();
  EXPECT_EQ(seenBeforeEnd.find("last"), std::string::npos);
  EXPECT_EQ(follower.Wait(60s), 1) << follower.Err();  // failed: exit 3
  EXPECT_EQ(follower.Out(), "first line\nlast\n");
}

TEST_F(TerminalClientTest, RunExitsWithTheRunsOutcome) {
  Add({"--name", "ok", "--schedule", "@yearly", "--command", "echo fine"});
  Add({"--name", "bad", "--schedule", "@yearly", "--command", "exit 7"});
  Add({"--name", "slow", "--schedule", "@yearly", "--timeout", "1", "--command", "sleep 30"});
  std::string release = dir_.Join("release");
  Add({"--name", "held", "--schedule", "@yearly", "--command",
       "while [ ! -e '" + release + "' ]; do sleep 0.05; done"});

  struct Case {
    std::string job;
    int status;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"ok", 0, " success in "}, {"bad", 1, " failed in "}, {"slow", 1, " timed_out "}}) {
    ClientResult r = Client({"run", c.job, "--wait"});
    EXPECT_EQ(r.status, c.status) << c.job << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.job << "\n" << r.out;
  }
  // The output of a finished run, by its identifier.
  auto runs = json::parse(Ok({"runs", "ok", "--json", "--status", "success", "--limit", "1"}));
  ASSERT_EQ(runs["runs"].size(), 1u);
  EXPECT_EQ(Ok({"logs", runs["runs"][0]["id"]}), "fine\n");

  // A cancelled run exits 2.
  ClientProcess waiter({"run", "held", "--wait"}, dir_.path(), env_);
  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    auto doc = json::parse(Ok({"runs", "held", "--json", "--status", "running"}), nullptr, false);
    running = doc.is_object() && !doc["runs"].empty();
    if (!running) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(running);
  EXPECT_EQ(Ok({"cancel", "held"}), "told 1 running run of held to stop\n");
  EXPECT_EQ(waiter.Wait(60s), 2) << waiter.Out() << waiter.Err();
  WriteFile(release, "");
}

TEST_F(TerminalClientTest, AmbiguousNameIsRefusedWithItsCandidates) {
  std::string a = Add({"--name", "dup", "--schedule", "@hourly", "--command", "true"});
  std::string b = Add({"--name", "dup", "--schedule", "@daily", "--command", "true"});
  for (std::string cmd : {"show", "pause", "run", "rm"}) {
    std::vector<std::string> args{cmd, "dup"};
    if (cmd == "rm") args.push_back("--yes");
    ClientResult r = Client(args);
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_NE(r.err.find("job name \"dup\" is ambiguous"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(a + "  @hourly"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(b + "  @daily"), std::string::npos) << r.err;
  }
  EXPECT_EQ(JobIDs().size(), 2u);
  // An identifier picks one; an unknown name is refused.
  EXPECT_NE(Ok({"show", a}).find("@hourly"), std::string::npos);
  ClientResult missing = Client({"show", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "no job named or identified as \"nope\"\n");
  // rm asks first and does nothing on no.
  ClientResult declined = Client({"rm", a}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_EQ(JobIDs().size(), 2u);
  EXPECT_EQ(Client({"rm", a}, "y\n").status, 0);
  EXPECT_EQ(JobIDs(), std::vector<std::string>{b});
}

TEST_F(TerminalClientTest, JsonOutputParses) {
  std::string id = Add({"--name", "j", "--schedule", "@hourly", "--command", "echo hi"});
  Ok({"run", "j", "--wait"});
  std::vector<std::vector<std::string>> commands{
      {"--json", "status"},
      {"--json", "jobs"},
      {"--json", "show", "j"},
      {"--json", "runs", "j"},
      {"--json", "pause", "j"},
      {"--json", "resume", id},
      {"--json", "next", "@daily"},
      {"--json", "cancel", "j"},
      {"--json", "run", "j", "--wait"},
      {"--json", "edit", "j", "--timeout", "30"},
  };
  for (const auto& args : commands) {
    std::string out = Ok(args);
    EXPECT_FALSE(json::parse(out, nullptr, false).is_discarded())
        << ::testing::PrintToString(args) << "\n"
        << out;
  }
  auto shown = json::parse(Ok({"show", "j", "--json"}));
  EXPECT_EQ(shown["timeout_sec"], 30);
  EXPECT_EQ(shown["last_run"]["status"], "success");
}

TEST_F(TerminalClientTest, ErrorCodesAreShownInWords) {
  ClientResult r = Client({"add", "--name", "x", "--schedule", "61 * * * *", "--command", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "the schedule is not valid (invalid_schedule)\n");
  r = Client({"logs", "run_000000000000000000000000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no such run (run_not_found)\n");
}

TEST_F(TerminalClientTest, KubernetesExportIsYamlWithEachMappedField) {
  AddJobTable();
  std::string out = Ok({"export", "--format", "kubernetes", "--image", "debian:bookworm-slim"});
  std::vector<YAML::Node> docs = YAML::LoadAll(out);
  ASSERT_EQ(docs.size(), 3u) << out;
  std::map<std::string, YAML::Node> byName;
  for (const auto& d : docs) {
    EXPECT_EQ(d["apiVersion"].as<std::string>(), "batch/v1");
    EXPECT_EQ(d["kind"].as<std::string>(), "CronJob");
    byName[d["metadata"]["name"].as<std::string>()] = d;
  }
  ASSERT_TRUE(byName.contains("backup") && byName.contains("ping") &&
              byName.contains("nightly-report"))
      << out;

  YAML::Node backup = byName["backup"]["spec"];
  EXPECT_EQ(backup["schedule"].as<std::string>(), "30 2 * * *");
  EXPECT_EQ(backup["timeZone"].as<std::string>(), "Europe/Berlin");
  EXPECT_EQ(backup["concurrencyPolicy"].as<std::string>(), "Forbid");
  EXPECT_FALSE(backup["suspend"]);
  EXPECT_EQ(backup["jobTemplate"]["spec"]["activeDeadlineSeconds"].as<int>(), 900);
  EXPECT_EQ(backup["jobTemplate"]["spec"]["backoffLimit"].as<int>(), 3);
  YAML::Node container = backup["jobTemplate"]["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(container["image"].as<std::string>(), "debian:bookworm-slim");
  EXPECT_EQ(container["command"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"/bin/sh", "-c", "tar czf /tmp/b.tgz /etc"}));

  YAML::Node ping = byName["ping"]["spec"];
  EXPECT_EQ(ping["timeZone"].as<std::string>(), "UTC");
  EXPECT_EQ(ping["concurrencyPolicy"].as<std::string>(), "Allow");
  EXPECT_EQ(ping["jobTemplate"]["spec"]["activeDeadlineSeconds"].as<int>(), 300);
  EXPECT_EQ(ping["jobTemplate"]["spec"]["backoffLimit"].as<int>(), 0);
  auto curl = ping["jobTemplate"]["spec"]["template"]["spec"]["containers"][0]["command"]
                  .as<std::vector<std::string>>();
  ASSERT_FALSE(curl.empty());
  EXPECT_EQ(curl.front(), "curl");
  EXPECT_EQ(curl.back(), "http://127.0.0.1:9/ping");
  auto after = [&](const std::string& flag, const std::string& value) {
    for (size_t i = 0; i + 1 < curl.size(); ++i) {
      if (curl[i] == flag && curl[i + 1] == value) return true;
    }
    return false;
  };
  EXPECT_TRUE(after("--request", "POST")) << out;
  EXPECT_TRUE(after("--header", "X-Token: abc")) << out;
  EXPECT_TRUE(after("--header", "Content-Type: application/json")) << out;
  EXPECT_TRUE(after("--data-binary", R"({"up":true})")) << out;

  YAML::Node report = byName["nightly-report"];
  EXPECT_EQ(report["metadata"]["annotations"]["lurvik/job-name"].as<std::string>(),
            "Nightly Report!");
  EXPECT_TRUE(report["spec"]["suspend"].as<bool>());
  EXPECT_FALSE(report["spec"]["timeZone"]) << "the Local zone has no counterpart in a cluster";
  EXPECT_EQ(report["spec"]["jobTemplate"]["spec"]["template"]["spec"]["containers"][0]["command"]
                .as<std::vector<std::string>>()
                .back(),
            "echo 'a \"quoted\" line'");

  // Shell jobs need an image to run on.
  ClientResult noImage = Client({"export", "--format", "kubernetes"});
  EXPECT_EQ(noImage.status, 1);
}

TEST(TerminalClientNoDaemon, OneLineAndExitStatus3) {
  TempDir dir;
  int port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"jobs"}, {"run", "x", "--follow"}, {"export"}}) {
    ClientResult r = RunClient(args, dir.path(), {{"LURVIK_ADDR", addr}});
    EXPECT_EQ(r.status, 3) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no daemon at " + addr +
                         ": connection refused, start it with scripts/run.sh or daemon\n");
  }
}

}  // namespace
}  // namespace lurvik::testutil
