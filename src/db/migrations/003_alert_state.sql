-- What alerting remembers across restarts.

-- A job's current streak of consecutive terminal failures since its last success, and whether an
-- alert went out during it. A success deletes the row.
CREATE TABLE IF NOT EXISTS alert_streaks (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  failures INTEGER NOT NULL CHECK (failures >= 0),
  alerted INTEGER NOT NULL DEFAULT 0 CHECK (alerted IN (0, 1)),
  updated_at TEXT NOT NULL
);

-- Runs whose late or overrun alert has been taken: each run alerts at most once per kind.
CREATE TABLE IF NOT EXISTS alert_run_marks (
  run_id TEXT NOT NULL REFERENCES job_runs(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('run_late', 'run_overrun')),
  created_at TEXT NOT NULL,
  PRIMARY KEY (run_id, kind)
) WITHOUT ROWID;

-- The latest events of one category, newest first (the alert history).
CREATE INDEX IF NOT EXISTS idx_events_category_created ON events (category, created_at DESC);
