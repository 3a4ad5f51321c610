#!/usr/bin/env python3
"""Writes docs/api.md: one curl example per route, with the answers a scratch daemon really gave.
Identifiers, times and the figures that change from one run to the next are replaced by stable
stand-ins, so that writing it again from the same code gives the same file.

  api_examples.py DAEMON          write docs/api.md
  api_examples.py --check DAEMON  fail when docs/api.md differs from what DAEMON answers now

scripts/gen-api-docs.sh runs it with the built daemon."""
import datetime
import difflib
import json
import os
import pathlib
import re
import sys

here = pathlib.Path(__file__).resolve().parent
root = here.parents[1]
sys.dont_write_bytecode = True
sys.path.insert(0, str(here))
from scratch_daemon import ScratchDaemon, routed  # noqa: E402

OUT = root / "docs" / "api.md"
SHOWN_HEADERS = ("content-type", "allow", "etag", "lurvik-next-offset", "lurvik-run-ended",
                 "lurvik-output-size")
# Figures that differ between two runs of the same requests, and the values shown instead.
STEADY = {"duration_ms": 12, "uptime_sec": 3, "db_bytes": 118784}
DATA_DIR = "/Users/me/lurvik/var"

INTRO = """\
# lurvik API by example

Every route of the daemon's API with one `curl` example, in an order that tells a story: a job
is created, run, read and cleaned up. The answers below are what a scratch daemon really
answered; `scripts/gen-api-docs.sh` writes this file again from the built daemon (and
`--check` says whether it still matches). `docs/openapi.yaml` describes every route, parameter,
body and error code.

How to read the answers:

- The daemon listens on `127.0.0.1:9480` by default (`LURVIK_ADDR`), and every path also works
  under `/api` (`/api/jobs`).
- JSON bodies are shown indented; the daemon writes them compact, on one line ending in a
  newline. Of the headers, only `Content-Type`, `Allow`, `ETag` and the `Lurvik-` ones are shown.
- Identifiers, times, durations, the uptime, the database size and entity tags are replaced by
  stable stand-ins (the first job is `job_000000000000000000000001`, times are one second
  apart from 2026-01-15 09:00 UTC, in the order the real ones lay), and the data directory is shown as
  `{data_dir}`.
- Errors are `{{"error": "snake_case_code"}}`; an unknown path answers the plain text
  `404 page not found`, and a known path with a method it does not serve answers 405 with
  `Allow`.
""".format(data_dir=DATA_DIR)


class Doc:
    def __init__(self, daemon):
        self.d = daemon
        self.parts = [INTRO]
        self.routes = set()

    def section(self, title, text):
        self.parts.append(f"\n## {title}\n\n{text}\n")

    def example(self, method, route, text, path=None, body=None, headers=None, show=True,
                keep=lambda answer: True, always=False):
        """Sends the request and, when the daemon routes it and keep(answer) holds, shows it
        under the heading of its route (the first example of a route) or as a further one."""
        path = path or route
        answer = self.d.request(method, path, body, headers)
        if not always and (not routed(answer) or not keep(answer)):
            return answer
        heading = f"### {method} {route}"
        if route and (method, route) not in self.routes:
            self.parts.append(f"\n{heading}\n")
            self.routes.add((method, route))
        shown = {k: (stand_in_etag(v) if k.lower() == "if-none-match" else v)
                 for k, v in (headers or {}).items()}
        self.parts.append(f"\n{text}\n\n```sh\n{curl(method, path, body, shown)}\n```\n")
        if show:
            self.parts.append(f"\n```http\n{render(answer)}\n```\n")
        return answer


def curl(method, path, body, headers):
    words = ["curl", "-si"]
    if method not in ("GET",) or body is not None:
        if not (method == "POST" and body is not None):
            words += ["-X", method]
    for k, v in (headers or {}).items():
        words += ["-H", f"'{k}: {v}'"]
    if body is not None:
        text = body.decode() if isinstance(body, bytes) else json.dumps(body, separators=(",", ":"))
        words += ["-d", "'" + text.replace("'", "'\\''") + "'"]
    url = "http://127.0.0.1:9480" + path
    words.append(f"'{url}'" if any(c in url for c in "?&*") else url)
    return " ".join(words)


def steady(value):
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            out[k] = STEADY[k] if k in STEADY and isinstance(v, int) else steady(v)
        if "total_bytes" in out and "db_bytes" in out:
            out["total_bytes"] = out["db_bytes"] + out["run_output_bytes"]
        return out
    if isinstance(value, list):
        return [steady(v) for v in value]
    return value


def stand_in_etag(tag):
    """Entity tags change with every run of the examples; one stand-in shows their form."""
    return ("W/" if tag.startswith("W/") else "") + '"etag-1"'


def render(answer):
    lines = [f"HTTP/1.1 {answer.status} {answer.reason}"]
    for k, v in answer.headers:
        if k.lower() in SHOWN_HEADERS:
            if k.lower() == "etag":
                v = stand_in_etag(v)
            lines.append(f"{k}: {v}")
    text = answer.body.decode("utf-8", "replace")
    if answer.header("Content-Type") == "application/json" and text.strip():
        text = json.dumps(steady(json.loads(text)), indent=2, ensure_ascii=False)
    elif text.endswith("\n"):
        text = text[:-1]
    if text:
        lines += ["", text]
    return "\n".join(lines)


ID = re.compile(r"\b(job|run|evt)_[0-9a-f]{24}\b")
TIME = re.compile(r"\b\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)")
BASE = datetime.datetime(2026, 1, 15, 9, 0, 0, tzinfo=datetime.timezone.utc)


def instant_ns(m):
    """The time a TIME match names, in nanoseconds since the epoch."""
    whole = datetime.datetime.fromisoformat(m.group(0)[:19] + (m.group(2).replace("Z", "+00:00")))
    frac = (m.group(1) or ".")[1:].ljust(9, "0")
    return int(whole.timestamp()) * 1_000_000_000 + int(frac)


def normalise(text, data_dir):
    """Stand-ins for the data directory, identifiers (numbered in order of appearance) and times
    (one second apart, in the order the real times lie, each in its own zone offset)."""
    # The real path first: a temporary directory may sit behind a symbolic link (macOS).
    text = text.replace(os.path.realpath(data_dir), DATA_DIR).replace(data_dir, DATA_DIR)
    ids = {}

    def stand_in_id(m):
        key = m.group(0)
        if key not in ids:
            n = sum(1 for k in ids if k.startswith(m.group(1))) + 1
            ids[key] = f"{m.group(1)}_{n:024d}"
        return ids[key]

    order = {t: i for i, t in enumerate(sorted({instant_ns(m) for m in TIME.finditer(text)}))}

    def stand_in_time(m):
        t = BASE + datetime.timedelta(seconds=order[instant_ns(m)])
        zone = m.group(2)
        if zone != "Z":
            sign = 1 if zone[0] == "+" else -1
            offset = datetime.timedelta(hours=int(zone[1:3]), minutes=int(zone[4:6])) * sign
            t = t.astimezone(datetime.timezone(offset))
        return t.strftime("%Y-%m-%dT%H:%M:%S") + (".25" if m.group(1) else "") + zone

    text = ID.sub(stand_in_id, text)
    return TIME.sub(stand_in_time, text)


def write_examples(doc):
    d = doc.d
    doc.section("Health", "Whether the daemon and its database answer.")
    doc.example("GET", "/health", "The database decides `status`; the blocks report the "
                "scheduler, the runner and the maintenance worker.")

    doc.section("Jobs", "A job runs a shell command or an HTTP request on a cron schedule in a "
                "time zone. Only `name`, `type`, `schedule`, `timezone` and `payload` are "
                "required.")
    shell = {"name": "hello", "type": "shell", "schedule": "30 2 * * *",
             "timezone": "Europe/Oslo", "payload": {"command": "echo hello from lurvik"}}
    job = doc.example("POST", "/jobs", "Create a shell job that runs every night at 02:30, Oslo time:",
                      body=shell).json()
    jid = job["id"]
    doc.example("POST", "/jobs", "An HTTP job, paused from the start, retried twice with "
                "back-off, allowed to overlap itself:",
                body={"name": "ping example", "type": "http", "schedule": "@hourly",
                      "timezone": "UTC", "enabled": False, "retry_max": 2,
                      "retry_backoff_sec": 30, "overlap_policy": "allow",
                      "payload": {"method": "GET", "url": "https://example.com/",
                                  "headers": {"Accept": "text/html"}}})
    doc.example("POST", "/jobs", "A definition that breaks a rule answers the first rule's "
                "code:", body=dict(shell, schedule="every day"))
    listing = doc.example("GET", "/jobs", "Every job, newest first, each with its next run and "
                          "its last run (members sorted by name):")
    doc.example("GET", "/jobs", "With `q`, `state`, `limit` or `offset`, a page of the jobs that "
                "match, with their `total`:", path="/jobs?q=HEL&state=active&limit=1",
                keep=lambda a: "total" in a.json())
    if listing.header("ETag"):
        doc.example("GET", "/jobs", "Asked again with the `ETag` it gave, the unchanged listing "
                    "answers 304 without a body:",
                    headers={"If-None-Match": listing.header("ETag")})
    doc.example("GET", "/jobs/{id}", "One job:", path=f"/jobs/{jid}")
    doc.example("PUT", "/jobs/{id}", "Replace a job. Members left out take their defaults, not "
                "the stored values:", path=f"/jobs/{jid}",
                body=dict(shell, schedule="0 9 * * 1-5", timeout_sec=60))
    doc.example("POST", "/jobs/{id}/pause", "Pause it: it stops ticking.",
                path=f"/jobs/{jid}/pause")
    doc.example("POST", "/jobs/{id}/resume", "Resume it:", path=f"/jobs/{jid}/resume")

    doc.section("Runs", "Every activation, manual run and retry is a run of its own.")
    queued = doc.example("POST", "/jobs/{id}/run", "Queue a run now; a worker picks it up "
                         "within a second:", path=f"/jobs/{jid}/run").json()
    rid = queued["run_id"]
    d.run_ended(rid)
    doc.example("GET", "/runs/{id}", "Read the run once it has ended:", path=f"/runs/{rid}")
    doc.example("GET", "/runs/{id}/output", "Its output, as plain text:",
                path=f"/runs/{rid}/output")

    failing = dict(shell, name="fails", schedule="@daily", timezone="UTC",
                   payload={"command": "echo checking; echo disk full >&2; exit 3"})
    fid = d.request("POST", "/jobs", failing).json()["id"]
    frun = d.request("POST", f"/jobs/{fid}/run").json()["run_id"]
    d.run_ended(frun)
    doc.example("GET", "/jobs/{id}/runs", "A job's runs, newest first. This job fails; a failed "
                "run keeps its whole output in a file:", path=f"/jobs/{fid}/runs")
    doc.example("GET", "/runs/{id}/output", "With `offset`, the output from that byte on, "
                "for following a run while it executes: ask again from `Lurvik-Next-Offset` "
                "until `Lurvik-Run-Ended` is `true` and no bytes come.",
                path=f"/runs/{frun}/output?offset=9",
                keep=lambda a: a.header("Lurvik-Next-Offset") is not None)
    doc.example("GET", "/runs", "The runs of every job, newest first, filtered by status:",
                path="/runs?status=failed,timed_out&limit=20")

    slow = dict(shell, name="slow", schedule="@daily", timezone="UTC",
                payload={"command": "sleep 300"})
    sid = d.request("POST", "/jobs", slow).json()["id"]
    srun = d.request("POST", f"/jobs/{sid}/run").json()["run_id"]
    d.run_ended(srun, ("running",))
    doc.example("POST", "/jobs/{id}/cancel-running", "Stop a job's executing runs (here one "
                "`sleep 300`); they end as `cancelled`:", path=f"/jobs/{sid}/cancel-running")
    d.run_ended(srun)
    srun = d.request("POST", f"/jobs/{sid}/run").json()["run_id"]
    d.wait_for("the second slow run", lambda: d.request("POST", f"/jobs/{sid}/cancel-running")
               .json()["cancelled_runs"] == 1)
    d.run_ended(srun)
    doc.example("POST", "/jobs/{id}/runs/purge", "Delete a job's older runs, keeping the newest "
                "`keep_recent`:", path=f"/jobs/{sid}/runs/purge", body={"keep_recent": 1})
    doc.example("DELETE", "/runs/{id}", "Delete one run; its output file goes with it when no "
                "other run names it:", path=f"/runs/{frun}")
    doc.example("GET", "/runs/{id}", "The deleted run is gone:", path=f"/runs/{frun}")

    doc.section("Settings and storage", "Settings live in the database; a key never written "
                "reads as its default.")
    doc.example("GET", "/settings", "Every setting, with what the last start's catch-up of "
                "missed runs did:")
    doc.example("PUT", "/settings/retention", "Keep 14 days of history (the nightly purge "
                "applies it) and cap the output files at 512 MiB (applied at once). Members "
                "left out keep their values:", path="/settings/retention",
                body={"retention_days": 14, "max_log_bytes": 536870912})
    doc.example("PUT", "/settings/alerts", "Post a JSON document to a webhook whenever a run "
                "fails for the last time (the empty text turns it off):",
                path="/settings/alerts", body={"alert_webhook_url": ""})
    doc.example("GET", "/settings/alert-rules", "When alerts are sent:")
    doc.example("PUT", "/settings/alert-rules", "Alert from the third failure in a row, once "
                "per streak, and say when the job recovers. Members left out take their "
                "defaults:", body={"alert_after_failures": 3, "alert_once_per_streak": True,
                                   "alert_on_recovery": True})
    doc.example("POST", "/settings/alerts/test", "Send a sample alert through every configured "
                "channel (none here):")
    doc.example("GET", "/settings/alerts/history", "The last alerts sent or failed:")
    doc.example("GET", "/storage/usage", "Disk used by the database and the output files:")
    doc.example("POST", "/maintenance/purge", "Delete runs older than 7 days now, then enforce "
                "the output cap:", body={"older_than_days": 7})

    doc.section("Schedules", "Schedules are five cron fields (minute, hour, day of month, month, "
                "day of week) or a descriptor such as `@hourly`, `@daily` or `@every 90s`.")
    doc.example("GET", "/schedule/next", "The next activations of a schedule in a zone, from "
                "the scheduler's own code:",
                path="/schedule/next?schedule=0+9+*+*+1-5&timezone=Asia/Tokyo&count=3")

    doc.section("Deleting a job", "Its runs go with it.")
    doc.example("DELETE", "/jobs/{id}", "Delete the failing job:", path=f"/jobs/{fid}")
    doc.example("DELETE", "/jobs/{id}", "A second time:", path=f"/jobs/{fid}")
    doc.example("DELETE", None, "A method that a known path does not serve answers 405 with "
                "the methods it does:", path="/jobs")
    doc.example("GET", None, "A path that is no route (and not a page of the web interface, "
                "which the daemon serves for other paths when it found `ui/dist`):",
                path="/jobs/", always=True)


def generate(daemon):
    with ScratchDaemon(daemon) as d:
        doc = Doc(d)
        write_examples(doc)
        text = "".join(doc.parts[1:]).replace("\n\n\n", "\n\n")
        return INTRO + normalise(text, d.dir)


def main():
    args = sys.argv[1:]
    check = args[:1] == ["--check"]
    if check:
        args = args[1:]
    if len(args) != 1:
        sys.exit(__doc__)
    text = generate(args[0])
    if check:
        old = OUT.read_text() if OUT.exists() else ""
        if old != text:
            sys.stdout.writelines(difflib.unified_diff(
                old.splitlines(True), text.splitlines(True), "docs/api.md", "regenerated"))
            sys.exit("docs/api.md differs from the daemon's answers: run scripts/gen-api-docs.sh")
        print("docs/api.md: up to date")
    else:
        OUT.write_text(text)
        print(f"wrote {OUT.relative_to(root)}")


main()
