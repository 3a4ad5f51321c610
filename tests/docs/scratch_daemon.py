"""A scratch daemon for the API's documentation checks and examples: the built executable on a
free loopback port, with a temporary data directory that is removed when it stops."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Answer:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) as sent
        self.body = body  # bytes

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)


class ScratchDaemon:
    def __init__(self, daemon, ui_dist=None):
        self.daemon = os.path.abspath(daemon)
        self.ui_dist = ui_dist
        self.dir = None
        self.proc = None
        self.base = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="lurvik-docs-")
        # A port picked here may be taken before the daemon binds it; try a few.
        for _ in range(5):
            port = free_port()
            env = dict(os.environ)
            env.update({"LURVIK_ADDR": f"127.0.0.1:{port}", "LURVIK_DATA_DIR": self.dir})
            env["LURVIK_UI_DIST"] = self.ui_dist or os.path.join(self.dir, "no-ui")
            self.log = open(os.path.join(self.dir, "daemon.log"), "wb")
            self.proc = subprocess.Popen([self.daemon], cwd=self.dir, env=env, stdout=self.log,
                                         stderr=subprocess.STDOUT)
            self.base = f"http://127.0.0.1:{port}"
            if self._wait_ready():
                return
            self._end_process()
        log = self.log_text()
        shutil.rmtree(self.dir, ignore_errors=True)
        raise RuntimeError("the scratch daemon did not start:\n" + log)

    def _wait_ready(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if self.request("GET", "/health").status == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def _end_process(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def stop(self):
        """Stops the daemon and removes its directory. A sanitizer's report in its output (the
        test builds run under AddressSanitizer or ThreadSanitizer) fails the caller."""
        self._end_process()
        log = self.log_text()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        if "Sanitizer" in log and ("ERROR:" in log or "WARNING:" in log):
            raise RuntimeError("the scratch daemon reported a fault:\n" + log)

    def log_text(self):
        with open(os.path.join(self.dir, "daemon.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def request(self, method, path, body=None, headers=None):
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return Answer(r.status, r.reason, list(r.getheaders()), r.read())
        except urllib.error.HTTPError as e:
            return Answer(e.code, e.reason, list(e.headers.items()), e.read())

    def wait_for(self, what, check, seconds=60):
        """Polls check() until it returns a true value, which it returns; fails after seconds."""
        deadline = time.monotonic() + seconds
        while True:
            value = check()
            if value:
                return value
            if time.monotonic() > deadline:
                raise RuntimeError(f"gave up waiting for {what}")
            time.sleep(0.05)

    def run_ended(self, run_id, statuses=("success", "failed", "timed_out", "cancelled",
                                          "skipped_overlap")):
        return self.wait_for(f"run {run_id} to end", lambda: self._status_in(run_id, statuses))

    def _status_in(self, run_id, statuses):
        run = self.request("GET", f"/runs/{run_id}").json()
        return run if run.get("status") in statuses else None


def routed(answer):
    """False when the answer is the router's own 404 for a path it does not know."""
    return not (answer.status == 404 and answer.body == b"404 page not found\n")
