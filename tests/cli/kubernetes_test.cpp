#include "cli/kubernetes.h"

#include <gtest/gtest.h>

namespace lurvik::cli {
namespace {

Definition shellJob(std::string name, std::string schedule, std::string zone) {
  return *NormalizeDefinition(core::Json{{"name", name},
                                         {"type", "shell"},
                                         {"schedule", schedule},
                                         {"timezone", zone},
                                         {"payload", {{"command", "echo \"hi\"\n"}}},
                                         {"timeout_sec", 60},
                                         {"retry_max", 2}});
}

TEST(KubernetesTest, ResourceNamesAreWhatTheClusterAccepts) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"backup", "backup"},
           {"Nightly Backup!", "nightly-backup"},
           {"--a__b--", "a-b"},
           {"Ünïcode", "n-code"},
           {"!!!", "job"},
           {std::string(60, 'x'), std::string(52, 'x')},
           {std::string(51, 'x') + "-y", std::string(51, 'x')},
       }) {
    EXPECT_EQ(ResourceName(c.in), c.out) << c.in;
  }
}

TEST(KubernetesTest, AShellJobBecomesOneCronJob) {
  KubernetesOptions o;
  o.image = "alpine:3";
  o.nameSpace = "batch";
  EXPECT_EQ(CronJobManifests({shellJob("Back up", "0 3 * * *", "Europe/Oslo")}, o),
            "---\n"
            "apiVersion: batch/v1\n"
            "kind: CronJob\n"
            "metadata:\n"
            "  name: \"back-up\"\n"
            "  namespace: \"batch\"\n"
            "  annotations:\n"
            "    lurvik/job-name: \"Back up\"\n"
            "spec:\n"
            "  schedule: \"0 3 * * *\"\n"
            "  timeZone: \"Europe/Oslo\"\n"
            "  concurrencyPolicy: Forbid\n"
            "  jobTemplate:\n"
            "    spec:\n"
            "      activeDeadlineSeconds: 60\n"
            "      backoffLimit: 2\n"
            "      template:\n"
            "        spec:\n"
            "          restartPolicy: Never\n"
            "          containers:\n"
            "            - name: job\n"
            "              image: \"alpine:3\"\n"
            "              command: [\"/bin/sh\", \"-c\", \"echo \\\"hi\\\"\\n\"]\n");
}

TEST(KubernetesTest, ZonesAndClashingNamesAreMapped) {
  std::string out =
      CronJobManifests({shellJob("a", "CRON_TZ=Asia/Tokyo 0 9 * * *", "UTC"),
                        shellJob("A", "@daily", "Local"), shellJob("a!", "@daily", "UTC")},
                       KubernetesOptions{"img", "curl", ""});
  // A zone prefix moves to timeZone, Local has no counterpart, and clashing names get a number.
  EXPECT_NE(out.find("  schedule: \"0 9 * * *\"\n  timeZone: \"Asia/Tokyo\"\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  name: \"a-2\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  name: \"a-3\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  schedule: \"@daily\"\n"
                     "  # the job ran on the daemon machine's local clock; the cluster's zone "
                     "applies\n"
                     "  concurrencyPolicy"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace lurvik::cli
