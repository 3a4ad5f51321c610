#include "cli/definition.h"

#include <gtest/gtest.h>

#include "cli/import_plan.h"

namespace lurvik::cli {
namespace {

using core::Json;

Json record(std::string name, std::string payloadJson, bool enabled = true) {
  return Json{{"id", "job_" + name},
              {"name", name},
              {"type", "shell"},
              {"schedule", "@hourly"},
              {"timezone", "UTC"},
              {"enabled", enabled},
              {"payload_json", payloadJson},
              {"timeout_sec", 300},
              {"retry_max", 0},
              {"retry_backoff_sec", 10},
              {"overlap_policy", "skip"},
              {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", "2026-01-01T00:00:00Z"},
              {"next_run_at", nullptr},
              {"last_run", nullptr}};
}

TEST(DefinitionTest, ARecordLosesItsIdentifierTimesAndRuntimeAndKeepsItsPayloadsOrder) {
  auto def = DefinitionFromRecord(record("b", R"({"url":"x","method":"GET"})"));
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->dump(),
            R"({"name":"b","type":"shell","schedule":"@hourly","timezone":"UTC","enabled":true,)"
            R"("payload":{"url":"x","method":"GET"},"timeout_sec":300,"retry_max":0,)"
            R"("retry_backoff_sec":10,"overlap_policy":"skip"})");
  EXPECT_FALSE(DefinitionFromRecord(Json{{"name", "x"}}));
}

TEST(DefinitionTest, NormalizeFillsTheDaemonsDefaultsAndRefusesWhatItDoesNotKnow) {
  auto def = NormalizeDefinition(Json::parse(
      R"({"name":"  n  ","type":"shell","schedule":"@daily","timezone":"UTC","payload":null,
          "retry_max":null})"));
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->dump(),
            R"({"name":"n","type":"shell","schedule":"@daily","timezone":"UTC","enabled":true,)"
            R"("payload":null,"timeout_sec":300,"retry_max":0,"retry_backoff_sec":10,)"
            R"("overlap_policy":"skip"})");

  struct Case {
    const char* input;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"name":"n","id":"job_1"})", "unknown member \"id\" in a job definition"},
           {R"({"name":"n","enabled":"yes"})", "\"enabled\" must be true or false"},
           {R"({"name":"n","timeout_sec":1.5})", "\"timeout_sec\" must be an integer"},
           {R"({"name":" "})", "a job definition needs a name"},
           {R"([])", "a job definition must be a JSON object"},
       }) {
    auto bad = NormalizeDefinition(Json::parse(c.input));
    ASSERT_FALSE(bad) << c.input;
    EXPECT_EQ(bad.error().Message(), c.error) << c.input;
  }
}

TEST(DefinitionTest, TheExportIsSortedByNamePrettyAndReadsBackAsItWasWritten) {
  std::vector<Definition> defs;
  for (const char* name : {"zeta", "alpha", "Mid"}) {
    defs.push_back(*DefinitionFromRecord(record(name, R"({"command":"echo <&>"})")));
  }
  std::string doc = ExportDocument(defs);
  EXPECT_LT(doc.find("\"Mid\""), doc.find("\"alpha\""));
  EXPECT_LT(doc.find("\"alpha\""), doc.find("\"zeta\""));
  EXPECT_TRUE(doc.starts_with("{\n  \"jobs\": [\n    {\n      \"name\": \"Mid\",\n")) << doc;
  EXPECT_NE(doc.find("\"command\": \"echo <&>\""), std::string::npos) << doc;
  EXPECT_TRUE(doc.ends_with("}\n"));

  auto back = ParseExportDocument(doc);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ExportDocument(*back), doc);
  std::reverse(defs.begin(), defs.end());
  EXPECT_EQ(ExportDocument(defs), doc);
}

TEST(DefinitionTest, AnExportDocumentMustHoldDistinctNamedJobs) {
  for (const char* text :
       {"[]", "{}", R"({"jobs":{}})", R"({"jobs":[],"more":1})", "not json",
        R"({"jobs":[{"name":"a"},{"name":"a"}]})", R"({"jobs":[{"name":"a","colour":"red"}]})"}) {
    EXPECT_FALSE(ParseExportDocument(text)) << text;
  }
}

TEST(DefinitionTest, ChangedFieldsIgnoreThePayloadsMemberOrderAndSpacing) {
  Definition a = *DefinitionFromRecord(record("a", R"({"x":1,"y":[1,2]})"));
  Definition b = *DefinitionFromRecord(record("a", R"({ "y" : [1,2], "x" : 1 })", false));
  EXPECT_EQ(ChangedFields(a, b), std::vector<std::string>{"enabled"});
  b["payload"]["y"] = {2, 1};
  b["schedule"] = "@daily";
  EXPECT_EQ(ChangedFields(a, b), (std::vector<std::string>{"schedule", "enabled", "payload"}));
}

TEST(ImportPlanTest, CreatesChangesAndWithPruneDeletesByName) {
  Json current = Json::array({record("same", R"({"command":"true"})"),
                              record("moved", R"({"command":"true"})"),
                              record("gone", R"({"command":"true"})")});
  std::vector<Definition> wanted;
  wanted.push_back(*DefinitionFromRecord(record("new", R"({"command":"true"})")));
  wanted.push_back(*DefinitionFromRecord(record("same", R"({"command":"true"})")));
  Definition moved = *DefinitionFromRecord(record("moved", R"({"command":"false"})"));
  moved["timeout_sec"] = 5;
  wanted.push_back(moved);

  auto plan = MakePlan(wanted, current, /*prune=*/true);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(RenderPlan(*plan, false),
            "+ new\n"
            "~ moved: payload, timeout_sec\n"
            "- gone\n"
            "1 to create, 1 to change, 1 to delete, 1 unchanged\n");
  EXPECT_EQ(plan->steps[1].jobID, "job_moved");
  EXPECT_EQ(plan->steps[2].jobID, "job_gone");
  EXPECT_EQ(PlanJSON(*plan).dump(),
            R"({"change":[{"fields":["payload","timeout_sec"],"name":"moved"}],)"
            R"("create":["new"],"delete":["gone"],"unchanged":1})");

  auto kept = MakePlan(wanted, current, /*prune=*/false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->steps.size(), 2u);

  // Colour marks each kind of step.
  EXPECT_NE(RenderPlan(*plan, true).find("\x1b[32m+ new\x1b[0m"), std::string::npos);
}

TEST(ImportPlanTest, TwoJobsOfTheDaemonWithTheWantedNameAreRefused) {
  Json current = Json::array({record("twin", "null"), record("twin", "null")});
  std::vector<Definition> wanted{*DefinitionFromRecord(record("twin", "null"))};
  auto plan = MakePlan(wanted, current, false);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Message(),
            "the daemon has 2 jobs named \"twin\"; rename all but one before importing");
  // Pruning deletes both when the file does not name them.
  auto pruned = MakePlan({}, current, true);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->steps.size(), 2u);
}

}  // namespace
}  // namespace lurvik::cli
