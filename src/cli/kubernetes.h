// The way out to a cluster: each job's definition as a Kubernetes CronJob manifest (batch/v1),
// written as YAML documents separated by "---". A shell job runs its command with "/bin/sh -c"
// on the image given; an HTTP job runs curl with the job's method, headers and body. The
// schedule, zone, overlap policy, time-out, retries and paused state are carried over; the
// catch-up of missed runs, the retry back-off and its jitter, and the kept output are not, since
// a CronJob has nothing like them. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/definition.h"

namespace lurvik::cli {

struct KubernetesOptions {
  std::string image;                          // runs shell jobs
  std::string curlImage = "curlimages/curl";  // runs HTTP jobs
  std::string nameSpace;                      // metadata.namespace when not empty
};

// A name Kubernetes accepts for a CronJob from a job's name: lower-case letters, digits and
// hyphens, starting and ending with a letter or digit, at most 52 characters ("Nightly Backup!"
// -> "nightly-backup"); "job" when nothing is left.
std::string ResourceName(std::string_view jobName);

// The manifests of the definitions, in their order. Two jobs whose names give the same resource
// name get "-2", "-3", ... after the second and later ones.
std::string CronJobManifests(const std::vector<Definition>& definitions,
                             const KubernetesOptions& options);

}  // namespace lurvik::cli
