#include "cli/import_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "cli/table.h"

namespace lurvik::cli {

core::Result<ImportPlan> MakePlan(const std::vector<Definition>& wanted, const core::Json& current,
                                  bool prune) {
  std::map<std::string, std::vector<const core::Json*>> byName;
  for (const auto& job : current) byName[job.value("name", "")].push_back(&job);

  ImportPlan plan;
  std::vector<PlanStep> changes;
  std::set<std::string> named;
  for (const Definition& def : wanted) {
    std::string name = def["name"];
    named.insert(name);
    auto it = byName.find(name);
    if (it == byName.end()) {
      plan.steps.push_back(PlanStep{PlanStep::Kind::Create, name, "", {}, def});
      continue;
    }
    if (it->second.size() > 1) {
      return core::Fail(
          core::Errorf("the daemon has {} jobs named \"{}\"; rename all but one before importing",
                       it->second.size(), name));
    }
    const core::Json& job = *it->second.front();
    auto have = DefinitionFromRecord(job);
    if (!have) return core::Fail(core::Wrap(fmt::format("job \"{}\"", name), have.error()));
    std::vector<std::string> fields = ChangedFields(*have, def);
    if (fields.empty()) {
      ++plan.unchanged;
      continue;
    }
    changes.push_back(
        PlanStep{PlanStep::Kind::Change, name, job.value("id", ""), std::move(fields), def});
  }
  for (auto& step : changes) plan.steps.push_back(std::move(step));
  if (prune) {
    for (const auto& [name, jobs] : byName) {
      if (named.contains(name)) continue;
      for (const core::Json* job : jobs) {
        plan.steps.push_back(PlanStep{PlanStep::Kind::Delete, name, job->value("id", ""), {}, {}});
      }
    }
  }
  return plan;
}

std::string StepLine(const PlanStep& step) {
  switch (step.kind) {
    case PlanStep::Kind::Create:
      return "+ " + step.name;
    case PlanStep::Kind::Change: {
      std::string line = "~ " + step.name + ":";
      for (size_t i = 0; i < step.fields.size(); ++i) {
        line += (i == 0 ? " " : ", ") + step.fields[i];
      }
      return line;
    }
    case PlanStep::Kind::Delete:
      return "- " + step.name;
  }
  return "";
}

std::string RenderPlan(const ImportPlan& plan, bool colour) {
  std::string out;
  int counts[3] = {0, 0, 0};
  for (const PlanStep& step : plan.steps) {
    Colour c = step.kind == PlanStep::Kind::Create   ? Colour::Green
               : step.kind == PlanStep::Kind::Change ? Colour::Yellow
                                                     : Colour::Red;
    out += Paint(StepLine(step), c, colour) + "\n";
    ++counts[static_cast<int>(step.kind)];
  }
  out += fmt::format("{} to create, {} to change, {} to delete, {} unchanged\n", counts[0],
                     counts[1], counts[2], plan.unchanged);
  return out;
}

core::Json PlanJSON(const ImportPlan& plan) {
  core::Json out{{"create", core::Json::array()},
                 {"change", core::Json::array()},
                 {"delete", core::Json::array()},
                 {"unchanged", plan.unchanged}};
  for (const PlanStep& step : plan.steps) {
    switch (step.kind) {
      case PlanStep::Kind::Create:
        out["create"].push_back(step.name);
        break;
      case PlanStep::Kind::Change:
        out["change"].push_back(core::Json{{"name", step.name}, {"fields", step.fields}});
        break;
      case PlanStep::Kind::Delete:
        out["delete"].push_back(step.name);
        break;
    }
  }
  return out;
}

}  // namespace lurvik::cli
