#!/usr/bin/env python3
"""Checks the public CI workflow: it parses as YAML, runs the tests on Debian and on macOS 14,
runs the launchd smoke script on macOS, pins every action to a commit and uses no secret.
Usage: workflow_test.py [REPOSITORY]"""
import pathlib
import re
import sys

import yaml

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
path = root / ".github" / "workflows" / "ci.yml"
text = path.read_text()
flow = yaml.safe_load(text)
problems = []


def check(cond, what):
    if not cond:
        problems.append(what)


jobs = flow.get("jobs", {})
# YAML 1.1 reads a bare "on" key as true.
check(flow.get("on", flow.get(True)) is not None, "no trigger")
check(set(jobs) == {"debian", "macos"}, f"jobs are {sorted(jobs)}, want debian and macos")

debian = jobs.get("debian", {})
check(str(debian.get("container", "")).startswith("debian:"), "the Debian job runs in no Debian container")
check(any(s.get("run", "").strip() == "bash .ci/run" for s in debian.get("steps", [])),
      "the Debian job does not run .ci/run")

mac = jobs.get("macos", {})
check(mac.get("runs-on") == "macos-14", "the macOS job does not run on macos-14")
runs = [s.get("run", "") for s in mac.get("steps", [])]
check(any("scripts/setup.sh" in r for r in runs), "the macOS job does not run scripts/setup.sh")
check(any("scripts/test.sh" in r for r in runs), "the macOS job does not run scripts/test.sh")
check(any("scripts/launchd-smoke.sh" in r for r in runs), "the macOS job runs no launchd smoke test")
check("Google Chrome" in mac.get("env", {}).get("LURVIK_CHROMIUM", ""),
      "the macOS job does not point LURVIK_CHROMIUM at Google Chrome")

for name, job in jobs.items():
    check(isinstance(job.get("timeout-minutes"), int), f"{name} has no time limit")
    for step in job.get("steps", []):
        uses = step.get("uses")
        if uses:
            check(re.fullmatch(r"[\w.-]+/[\w.-]+@[0-9a-f]{40}", uses) is not None,
                  f"{name}: {uses} is not pinned to a commit")
check("secrets." not in text, "the workflow uses a secret")

if problems:
    for p in problems:
        print(f"workflow: {p}", file=sys.stderr)
    sys.exit(1)
print(f"workflow: ok ({path.relative_to(root)})")
