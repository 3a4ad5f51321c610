#include "cli/app.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "cli/actions.h"
#include "cli/completion.h"

namespace lurvik::cli {

namespace {

struct Globals {
  std::string addr;
  bool json = false;
  bool noColor = false;
};

void jobFlags(CLI::App* cmd, JobFlags* f) {
  cmd->add_option("--file", f->file, "read the job's definition from a JSON file (- for stdin)");
  cmd->add_option("--name", f->name, "the job's name");
  cmd->add_option("--type", f->type, "shell or http (guessed from --command or --url)");
  cmd->add_option("--schedule", f->schedule, "five cron fields or an @ descriptor");
  cmd->add_option("--tz,--timezone", f->timezone, "the zone the schedule is read in (Local)");
  cmd->add_option("--command", f->command, "shell jobs: the command line, run by /bin/sh -c");
  cmd->add_option("--method", f->method, "HTTP jobs: the request method (GET)");
  cmd->add_option("--url", f->url, "HTTP jobs: the URL");
  cmd->add_option("--header", f->headers, "HTTP jobs: a header \"Name: value\" (repeatable)");
  cmd->add_option("--body", f->body, "HTTP jobs: the request body");
  cmd->add_option("--payload", f->payload, "the whole payload as JSON");
  cmd->add_option("--timeout", f->timeout, "seconds a run may take (300)");
  cmd->add_option("--retries", f->retries, "retries after a failure (0)");
  cmd->add_option("--backoff", f->backoff, "seconds before the first retry, doubling (10)");
  cmd->add_option("--overlap", f->overlap, "skip or allow a run while one is running (skip)")
      ->check(CLI::IsMember({"skip", "allow"}));
}

std::vector<CommandSpec> specsOf(CLI::App& app, const std::vector<std::string>& jobCommands) {
  std::vector<CommandSpec> specs;
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    CommandSpec spec{sub->get_name(), sub->get_description(), {}, false};
    for (const CLI::Option* opt : sub->get_options()) {
      for (const auto& l : opt->get_lnames()) spec.flags.push_back("--" + l);
      for (const auto& sn : opt->get_snames()) spec.flags.push_back("-" + sn);
    }
    spec.takesJob =
        std::find(jobCommands.begin(), jobCommands.end(), spec.name) != jobCommands.end();
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace

int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, std::istream& in,
         bool outIsTerminal, bool inIsTerminal) {
  CLI::App app{"lurvik: the terminal client of the lurvik job scheduler daemon", "lurvik"};
  app.fallthrough();
  app.require_subcommand(0, 1);
  Globals g;
  app.add_option("--addr", g.addr, "the daemon's address (LURVIK_ADDR, 127.0.0.1:9480)");
  app.add_flag("--json", g.json, "JSON for scripts instead of tables");
  app.add_flag("--no-color", g.noColor, "no colour, also on a terminal (as NO_COLOR does)");

  // The action of the command given, bound to its parsed arguments.
  std::function<Exit(const Session&)> action;
  auto on = [&](CLI::App* cmd, std::function<Exit(const Session&)> fn) {
    cmd->callback([&action, fn = std::move(fn)] { action = fn; });
  };

  on(app.add_subcommand("status", "the daemon's health report"), Status);

  bool names = false;
  auto* jobs = app.add_subcommand("jobs", "every job: schedule, next and last run, state");
  jobs->add_flag("--names", names, "only the names, one a line");
  on(jobs, [&](const Session& s) { return Jobs(s, names); });

  std::string job;
  auto* show = app.add_subcommand("show", "one job in detail");
  show->add_option("JOB", job, "a job's name or identifier")->required();
  on(show, [&](const Session& s) { return Show(s, job); });

  JobFlags addFlags;
  auto* add = app.add_subcommand("add", "create a job from flags or --file");
  jobFlags(add, &addFlags);
  add->add_flag("--paused", addFlags.paused, "create it paused");
  on(add, [&](const Session& s) { return Add(s, addFlags); });

  JobFlags editFlags;
  auto* edit = app.add_subcommand("edit", "change a job's fields, or replace it with --file");
  edit->add_option("JOB", job, "a job's name or identifier")->required();
  jobFlags(edit, &editFlags);
  auto* paused = edit->add_flag("--paused", editFlags.paused, "pause it");
  edit->add_flag("--enabled", editFlags.enabled, "enable it")->excludes(paused);
  on(edit, [&](const Session& s) { return Edit(s, job, editFlags); });

  bool yes = false;
  auto* rm = app.add_subcommand("rm", "delete a job and its run history");
  rm->add_option("JOB", job, "a job's name or identifier")->required();
  rm->add_flag("-y,--yes", yes, "do not ask first");
  on(rm, [&](const Session& s) { return Remove(s, job, yes); });

  auto* pause = app.add_subcommand("pause", "stop a job's schedule");
  pause->add_option("JOB", job, "a job's name or identifier")->required();
  on(pause, [&](const Session& s) { return SetPaused(s, job, true); });

  auto* resume = app.add_subcommand("resume", "start a job's schedule again");
  resume->add_option("JOB", job, "a job's name or identifier")->required();
  on(resume, [&](const Session& s) { return SetPaused(s, job, false); });

  auto* cancel = app.add_subcommand("cancel", "stop a job's running runs");
  cancel->add_option("JOB", job, "a job's name or identifier")->required();
  on(cancel, [&](const Session& s) { return Cancel(s, job); });

  bool wait = false, follow = false;
  auto* run = app.add_subcommand(
      "run",
      "run a job now; with --wait or --follow exit 0 on success, 1 on failure or time-out, "
      "2 when cancelled");
  run->add_option("JOB", job, "a job's name or identifier")->required();
  run->add_flag("--wait", wait, "wait for the run to finish");
  run->add_flag("-f,--follow", follow, "print the output as the run writes it, then wait");
  on(run, [&](const Session& s) { return Run(s, job, wait, follow); });

  std::optional<std::string> status;
  std::optional<long> limit;
  auto* runs = app.add_subcommand("runs", "a job's runs, newest first");
  runs->add_option("JOB", job, "a job's name or identifier")->required();
  runs->add_option("--status", status, "only runs with this status");
  runs->add_option("--limit", limit, "at most this many runs");
  on(runs, [&](const Session& s) { return Runs(s, job, status, limit); });

  std::string runID;
  bool followLogs = false;
  auto* logs = app.add_subcommand("logs", "a run's output");
  logs->add_option("RUN", runID, "a run's identifier")->required();
  logs->add_flag("-f,--follow", followLogs, "keep printing until the run has ended");
  on(logs, [&](const Session& s) { return Logs(s, runID, followLogs); });

  std::string schedule, zone = "Local";
  long count = 5;
  std::optional<std::string> from;
  auto* next = app.add_subcommand("next", "a schedule's next activations, computed here");
  next->add_option("SCHEDULE", schedule, "five cron fields or an @ descriptor")->required();
  next->add_option("--tz,--timezone", zone, "the zone the schedule is read in (Local)");
  next->add_option("-n", count, "how many (5)");
  next->add_option("--from", from, "start after this RFC 3339 instant instead of now");
  on(next, [&](const Session& s) { return Next(s, schedule, zone, count, from); });

  ExportOptions exportOptions;
  auto* exp = app.add_subcommand("export", "every job's definition, to FILE or standard output");
  exp->add_option("FILE", exportOptions.file, "where to write it");
  exp->add_option("--format", exportOptions.format, "json (default) or kubernetes")
      ->check(CLI::IsMember({"json", "kubernetes"}));
  exp->add_option("--image", exportOptions.image, "kubernetes: the image that runs shell jobs");
  exp->add_option("--curl-image", exportOptions.curlImage,
                  "kubernetes: the image that runs HTTP jobs with curl (curlimages/curl)");
  exp->add_option("--namespace", exportOptions.nameSpace, "kubernetes: the manifests' namespace");
  on(exp, [&](const Session& s) { return Export(s, exportOptions); });

  std::string importFile;
  bool dryRun = false, prune = false;
  auto* imp = app.add_subcommand("import", "bring the daemon's jobs to an exported file");
  imp->add_option("FILE", importFile, "an exported file (- for standard input)")->required();
  imp->add_flag("--dry-run", dryRun, "print the plan and change nothing");
  imp->add_flag("--prune", prune, "delete jobs the file does not name");
  on(imp, [&](const Session& s) { return Import(s, importFile, dryRun, prune); });

  std::string shell;
  auto* completion = app.add_subcommand("completion", "a completion script: bash or zsh");
  completion->add_option("SHELL", shell, "bash or zsh")->required();

  std::vector<std::string> helpTopic;
  auto* help = app.add_subcommand("help", "this help, or a command's");
  help->add_option("COMMAND", helpTopic, "a command");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help asked for is printed to standard output and is a success; a bad command line is not.
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }

  if (help->parsed() || app.get_subcommands().empty()) {
    if (!helpTopic.empty()) {
      CLI::App* topic = nullptr;
      try {
        topic = app.get_subcommand(helpTopic.front());
      } catch (const CLI::OptionNotFound&) {
        err << "no command \"" << helpTopic.front() << "\"; lurvik help lists them\n";
        return 2;
      }
      out << topic->help("lurvik");
      return 0;
    }
    // The whole program's help, not that of the help command itself.
    out << app.get_formatter()->make_help(&app, "lurvik", CLI::AppFormatMode::Normal);
    return help->parsed() ? 0 : 2;
  }

  if (completion->parsed()) {
    std::vector<std::string> globals{"--addr", "--json", "--no-color", "--help"};
    auto script = CompletionScript(
        shell, specsOf(app, {"show", "edit", "rm", "pause", "resume", "cancel", "run", "runs"}),
        globals);
    if (!script) {
      err << script.error().Message() << "\n";
      return 2;
    }
    out << *script;
    return 0;
  }

  std::string addr = g.addr;
  if (addr.empty()) {
    const char* env = std::getenv("LURVIK_ADDR");
    addr = env != nullptr && *env != '\0' ? env : std::string(kDefaultAddr);
  }
  const char* noColor = std::getenv("NO_COLOR");
  bool colour = outIsTerminal && !g.noColor && (noColor == nullptr || *noColor == '\0');
  Session session{DaemonClient(addr), g.json, colour, out, err, in, inIsTerminal};
  Exit result = action(session);
  if (!result) {
    err << result.error().Message() << "\n";
    return result.error().Is(ErrNoDaemon()) ? 3 : 1;
  }
  return *result;
}

}  // namespace lurvik::cli
