-- Indexes that keep the common reads of job_runs off full scans as history grows.

-- Claiming the next due run (and finding late ones): only queued runs, in claim order.
CREATE INDEX IF NOT EXISTS idx_job_runs_queued_due ON job_runs (scheduled_at, created_at)
  WHERE status = 'queued';

-- A job's runs, newest first; also its latest run.
CREATE INDEX IF NOT EXISTS idx_job_runs_job_created_desc ON job_runs (job_id, created_at DESC);

-- Every job's runs, newest first, with or without a status filter.
CREATE INDEX IF NOT EXISTS idx_job_runs_created_desc ON job_runs (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_job_runs_status_created_desc ON job_runs (status, created_at DESC);

-- The catch-up's look for runs already queued at an activation.
CREATE INDEX IF NOT EXISTS idx_job_runs_job_scheduled ON job_runs (job_id, scheduled_at);

-- The retention purge, which judges a run by when it ended (or was created).
CREATE INDEX IF NOT EXISTS idx_job_runs_ended ON job_runs (COALESCE(finished_at, created_at));

-- Output files: whether another run still names a file, and the byte cap's walk.
CREATE INDEX IF NOT EXISTS idx_job_runs_output_path ON job_runs (output_path)
  WHERE output_path IS NOT NULL;

-- The output-log cap's walk over the runs that name a file, oldest end first.
CREATE INDEX IF NOT EXISTS idx_job_runs_output_ended ON job_runs (COALESCE(finished_at, created_at))
  WHERE output_path IS NOT NULL;

-- Keeping only a job's newest runs: its runs by recency (start, else schedule, else creation).
-- The three times are there too, so that the walk reads the index alone.
CREATE INDEX IF NOT EXISTS idx_job_runs_job_recent
  ON job_runs (job_id, COALESCE(started_at, scheduled_at, created_at), started_at, scheduled_at,
               created_at);
