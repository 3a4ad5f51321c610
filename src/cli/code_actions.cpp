// Jobs kept as code: export every job's definition (as one JSON document, or as Kubernetes
// CronJobs), and import a document by a plan of creates, changes and deletes.
#include <fstream>
#include <ostream>

#include "cli/actions.h"
#include "cli/definition.h"
#include "cli/import_plan.h"
#include "cli/kubernetes.h"

namespace lurvik::cli {

namespace {

core::Result<std::vector<Definition>> currentDefinitions(const core::Json& jobs) {
  std::vector<Definition> out;
  for (const auto& job : jobs) {
    auto def = DefinitionFromRecord(job);
    if (!def) {
      return core::Fail(core::Wrap(fmt::format("job \"{}\"", job.value("name", "")), def.error()));
    }
    out.push_back(std::move(*def));
  }
  return out;
}

core::Status writeOut(const Session& s, const std::optional<std::string>& file,
                      const std::string& text) {
  if (!file || *file == "-") {
    s.out << text << std::flush;
    return {};
  }
  std::ofstream f(*file, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return core::Fail(core::Errorf("cannot write {}", *file));
  return {};
}

// Carries out one step of an import.
core::Status apply(const Session& s, const PlanStep& step) {
  core::Result<core::Json> done;
  switch (step.kind) {
    case PlanStep::Kind::Create:
      done = s.daemon.CallJSON("POST", "/jobs", RequestBody(step.definition));
      break;
    case PlanStep::Kind::Change:
      done =
          s.daemon.CallJSON("PUT", "/jobs/" + PathEscape(step.jobID), RequestBody(step.definition));
      break;
    case PlanStep::Kind::Delete:
      done = s.daemon.CallJSON("DELETE", "/jobs/" + PathEscape(step.jobID));
      break;
  }
  if (!done) return core::Fail(done.error());
  return {};
}

}  // namespace

Exit Export(const Session& s, const ExportOptions& options) {
  if (options.format != "json" && options.format != "kubernetes") {
    return core::Fail("--format must be json or kubernetes");
  }
  auto jobs = ListJobs(s);
  if (!jobs) return core::Fail(jobs.error());
  auto defs = currentDefinitions(*jobs);
  if (!defs) return core::Fail(defs.error());
  std::string text;
  if (options.format == "json") {
    text = ExportDocument(std::move(*defs));
  } else {
    bool shell = std::any_of(defs->begin(), defs->end(),
                             [](const Definition& d) { return d["type"] != "http"; });
    if (shell && options.image.empty()) {
      return core::Fail("--image is required: it names the image that runs the shell jobs");
    }
    // The same order as the JSON export, so the manifests diff as well.
    auto sorted = ParseExportDocument(ExportDocument(std::move(*defs)));
    if (!sorted) return core::Fail(sorted.error());
    KubernetesOptions k;
    k.image = options.image;
    if (!options.curlImage.empty()) k.curlImage = options.curlImage;
    k.nameSpace = options.nameSpace;
    text = CronJobManifests(*sorted, k);
  }
  if (auto st = writeOut(s, options.file, text); !st) return core::Fail(st.error());
  return 0;
}

Exit Import(const Session& s, const std::string& file, bool dryRun, bool prune) {
  auto text = ReadInput(s, file);
  if (!text) return core::Fail(text.error());
  auto wanted = ParseExportDocument(*text);
  if (!wanted) return core::Fail(core::Wrap(file, wanted.error()));
  auto jobs = ListJobs(s);
  if (!jobs) return core::Fail(jobs.error());
  auto plan = MakePlan(*wanted, *jobs, prune);
  if (!plan) return core::Fail(plan.error());

  if (s.json) {
    core::Json doc = PlanJSON(*plan);
    doc["dry_run"] = dryRun;
    if (dryRun || plan->steps.empty()) {
      s.PrintJSON(doc);
      return 0;
    }
  } else {
    s.out << RenderPlan(*plan, s.colour);
    if (dryRun) {
      s.out << "dry run: nothing changed\n";
      return 0;
    }
  }

  for (size_t i = 0; i < plan->steps.size(); ++i) {
    if (auto st = apply(s, plan->steps[i]); !st) {
      // What stands and what does not, so the user can see where the daemon is now.
      std::string report = fmt::format("import stopped: {} failed: {}", StepLine(plan->steps[i]),
                                       st.error().Message());
      report += "\napplied:";
      if (i == 0) report += " nothing";
      for (size_t j = 0; j < i; ++j) report += "\n  " + StepLine(plan->steps[j]);
      report += "\nnot applied:";
      for (size_t j = i; j < plan->steps.size(); ++j) report += "\n  " + StepLine(plan->steps[j]);
      return core::Fail(core::Error(report, st.error()));
    }
  }
  if (s.json) {
    core::Json doc = PlanJSON(*plan);
    doc["dry_run"] = false;
    s.PrintJSON(doc);
  } else if (!plan->steps.empty()) {
    s.out << "applied " << plan->steps.size() << " change" << (plan->steps.size() == 1 ? "" : "s")
          << "\n";
  }
  return 0;
}

}  // namespace lurvik::cli
