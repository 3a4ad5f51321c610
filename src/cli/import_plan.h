// The plan of an import: what it takes to bring the daemon's jobs to the definitions of a file.
// Jobs are matched by name. A definition without a job of its name is created; one whose job
// differs changes that job, naming the fields; with prune, a job that no definition names is
// deleted. Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "cli/definition.h"
#include "core/error.h"
#include "core/json.h"

namespace lurvik::cli {

struct PlanStep {
  enum class Kind { Create, Change, Delete };
  Kind kind;
  std::string name;
  std::string jobID;                // of the job changed or deleted
  std::vector<std::string> fields;  // the fields a change sets
  Definition definition;            // what a create or change sends
};

struct ImportPlan {
  // Creates in the file's order, then changes in the file's order, then deletes by name.
  std::vector<PlanStep> steps;
  int unchanged = 0;
};

// The plan from the wanted definitions and the daemon's job records (the "jobs" list of GET
// /jobs). Fails when two of the daemon's jobs share a name that the plan has to match.
core::Result<ImportPlan> MakePlan(const std::vector<Definition>& wanted, const core::Json& current,
                                  bool prune);

// The plan for people: one line per step ("+ backup", "~ report: schedule, timeout_sec",
// "- old"), then a summary line ("1 to create, 1 to change, 1 to delete, 2 unchanged").
std::string RenderPlan(const ImportPlan& plan, bool colour);

// The plan for scripts: {"create": [names], "change": [{"name", "fields"}], "delete": [names],
// "unchanged": N}.
core::Json PlanJSON(const ImportPlan& plan);

// The line of one step without colour, as RenderPlan writes it.
std::string StepLine(const PlanStep& step);

}  // namespace lurvik::cli
