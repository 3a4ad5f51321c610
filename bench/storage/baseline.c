/* The baseline for bench_storage: the same statements for the life of one run, issued straight
 * through libsqlite3 with prepared statements kept for the whole loop, identifiers from
 * getentropy, row times from clock_gettime and details JSON from snprintf. Opens the database
 * with the same settings as the store (WAL, foreign keys, 5000 ms busy time-out) and creates the
 * schema from the given migration file. Prints "runs_per_sec <n>".
 * Usage: bench_storage_baseline <dir> <runs> <schema.sql> */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static sqlite3* db;

static void die(const char* what) {
  fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  exit(1);
}

static void exec(const char* sql) {
  if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) die(sql);
}

static sqlite3_stmt* prepare(const char* sql) {
  sqlite3_stmt* s = NULL;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, NULL) != SQLITE_OK) die(sql);
  return s;
}

static void newID(const char* prefix, char* out) {
  static const char hex[] = "0123456789abcdef";
  unsigned char b[12];
  if (getentropy(b, sizeof b) != 0) {
    perror("getentropy");
    exit(1);
  }
  size_t n = strlen(prefix);
  memcpy(out, prefix, n);
  out[n++] = '_';
  for (int i = 0; i < 12; i++) {
    out[n++] = hex[b[i] >> 4];
    out[n++] = hex[b[i] & 15];
  }
  out[n] = 0;
}

/* RFC 3339 in UTC with the nanoseconds' trailing zeros removed. */
static void rowTime(struct timespec ts, char* out) {
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  size_t n = strftime(out, 32, "%Y-%m-%dT%H:%M:%S", &tm);
  if (ts.tv_nsec != 0) {
    n += (size_t)sprintf(out + n, ".%09ld", ts.tv_nsec);
    while (out[n - 1] == '0') n--;
  }
  out[n++] = 'Z';
  out[n] = 0;
}

static void now(char* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  rowTime(ts, out);
}

static void step(sqlite3_stmt* s, int want, const char* what) {
  if (sqlite3_step(s) != want) die(what);
}

/* Reads the fourteen columns of a run row, as the repository's read-back does. */
struct run {
  char id[64], jobID[64], scheduledAt[40], startedAt[40], finishedAt[40], status[20];
  long long attempt, exitCode, durationMS;
  char errorMsg[256], outputPath[256], outputTail[256], createdAt[40], updatedAt[40];
};

static void text(sqlite3_stmt* s, int col, char* out, size_t cap) {
  const unsigned char* p = sqlite3_column_text(s, col);
  size_t n = p ? (size_t)sqlite3_column_bytes(s, col) : 0;
  if (n >= cap) n = cap - 1;
  if (p) memcpy(out, p, n);
  out[n] = 0;
}

static void scanRun(sqlite3_stmt* s, struct run* r) {
  text(s, 0, r->id, sizeof r->id);
  text(s, 1, r->jobID, sizeof r->jobID);
  text(s, 2, r->scheduledAt, sizeof r->scheduledAt);
  text(s, 3, r->startedAt, sizeof r->startedAt);
  text(s, 4, r->finishedAt, sizeof r->finishedAt);
  text(s, 5, r->status, sizeof r->status);
  r->attempt = sqlite3_column_int64(s, 6);
  r->exitCode = sqlite3_column_int64(s, 7);
  text(s, 8, r->errorMsg, sizeof r->errorMsg);
  text(s, 9, r->outputPath, sizeof r->outputPath);
  text(s, 10, r->outputTail, sizeof r->outputTail);
  r->durationMS = sqlite3_column_int64(s, 11);
  text(s, 12, r->createdAt, sizeof r->createdAt);
  text(s, 13, r->updatedAt, sizeof r->updatedAt);
}

static char* readFile(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(1);
  }
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* buf = malloc((size_t)n + 1);
  if (fread(buf, 1, (size_t)n, f) != (size_t)n) {
    perror(path);
    exit(1);
  }
  buf[n] = 0;
  fclose(f);
  return buf;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <dir> <runs> <schema.sql>\n", argv[0]);
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/baseline.db", argv[1]);
  int n = atoi(argv[2]);
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      NULL) != SQLITE_OK)
    die("open");
  sqlite3_busy_timeout(db, 5000);
  exec("PRAGMA journal_mode = WAL");
  exec("PRAGMA foreign_keys = ON");
  char* schema = readFile(argv[3]);
  exec(schema);
  free(schema);

  char jobID[64], ts[40];
  newID("job", jobID);
  now(ts);
  sqlite3_stmt* insJob = prepare(
      "INSERT INTO jobs (id, name, type, schedule, timezone, enabled, payload_json, timeout_sec, "
      "retry_max, retry_backoff_sec, overlap_policy, created_at, updated_at) "
      "VALUES (?, 'bench', 'shell', '* * * * *', 'UTC', 1, '{\"command\":\"true\"}', 300, 0, 10, "
      "'skip', ?, ?)");
  sqlite3_bind_text(insJob, 1, jobID, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insJob, 2, ts, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insJob, 3, ts, -1, SQLITE_TRANSIENT);
  step(insJob, SQLITE_DONE, "insert job");

  sqlite3_stmt* insRun = prepare(
      "INSERT INTO job_runs (id, job_id, scheduled_at, status, attempt, created_at, updated_at) "
      "VALUES (?, ?, ?, 'queued', ?, ?, ?)");
  sqlite3_stmt* getRun = prepare(
      "SELECT id, job_id, scheduled_at, started_at, finished_at, status, attempt, exit_code, "
      "error_msg, output_path, output_tail, duration_ms, created_at, updated_at FROM job_runs "
      "WHERE id = ?");
  sqlite3_stmt* begin = prepare("BEGIN");
  sqlite3_stmt* commit = prepare("COMMIT");
  sqlite3_stmt* nextDue = prepare(
      "SELECT id FROM job_runs WHERE status = 'queued' AND scheduled_at <= ? "
      "ORDER BY scheduled_at ASC, created_at ASC LIMIT 1");
  sqlite3_stmt* claim = prepare(
      "UPDATE job_runs SET status = 'running', started_at = ?, updated_at = ? "
      "WHERE id = ? AND status = 'queued'");
  sqlite3_stmt* finish = prepare(
      "UPDATE job_runs SET status = ?, finished_at = ?, exit_code = ?, error_msg = ?, "
      "output_path = ?, output_tail = ?, duration_ms = ?, updated_at = ? WHERE id = ?");
  sqlite3_stmt* insEvent = prepare(
      "INSERT INTO events (id, level, category, message, meta_json, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)");

  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int i = 0; i < n; i++) {
    char runID[64], created[40], scheduled[40], claimAt[40], id[64], meta[512], evtID[64];
    struct run r;

    /* Queue: due a second ago, then read back. */
    newID("run", runID);
    struct timespec due;
    clock_gettime(CLOCK_REALTIME, &due);
    due.tv_sec -= 1;
    rowTime(due, scheduled);
    now(created);
    sqlite3_bind_text(insRun, 1, runID, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insRun, 2, jobID, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insRun, 3, scheduled, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insRun, 4, 0);
    sqlite3_bind_text(insRun, 5, created, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insRun, 6, created, -1, SQLITE_TRANSIENT);
    step(insRun, SQLITE_DONE, "queue");
    sqlite3_reset(insRun);
    sqlite3_bind_text(getRun, 1, runID, -1, SQLITE_TRANSIENT);
    step(getRun, SQLITE_ROW, "read back");
    scanRun(getRun, &r);
    sqlite3_reset(getRun);

    /* Claim, in one transaction. */
    step(begin, SQLITE_DONE, "begin");
    sqlite3_reset(begin);
    now(claimAt);
    sqlite3_bind_text(nextDue, 1, claimAt, -1, SQLITE_TRANSIENT);
    step(nextDue, SQLITE_ROW, "next due");
    text(nextDue, 0, id, sizeof id);
    sqlite3_reset(nextDue);
    sqlite3_bind_text(claim, 1, claimAt, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(claim, 2, claimAt, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(claim, 3, id, -1, SQLITE_TRANSIENT);
    step(claim, SQLITE_DONE, "claim");
    sqlite3_reset(claim);
    if (sqlite3_changes(db) != 1) die("claim lost");
    sqlite3_bind_text(getRun, 1, id, -1, SQLITE_TRANSIENT);
    step(getRun, SQLITE_ROW, "claim read");
    scanRun(getRun, &r);
    sqlite3_reset(getRun);
    step(commit, SQLITE_DONE, "commit");
    sqlite3_reset(commit);

    /* run_started */
    newID("evt", evtID);
    snprintf(meta, sizeof meta, "{\"attempt\":%lld,\"job_id\":\"%s\",\"run_id\":\"%s\"}", r.attempt,
             r.jobID, r.id);
    now(created);
    sqlite3_bind_text(insEvent, 1, evtID, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insEvent, 2, "info", -1, SQLITE_STATIC);
    sqlite3_bind_text(insEvent, 3, "job_run", -1, SQLITE_STATIC);
    sqlite3_bind_text(insEvent, 4, "run_started", -1, SQLITE_STATIC);
    sqlite3_bind_text(insEvent, 5, meta, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insEvent, 6, created, -1, SQLITE_TRANSIENT);
    step(insEvent, SQLITE_DONE, "event");
    sqlite3_reset(insEvent);

    /* Finish. */
    now(created);
    sqlite3_bind_text(finish, 1, "success", -1, SQLITE_STATIC);
    sqlite3_bind_text(finish, 2, created, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(finish, 3, 0);
    sqlite3_bind_null(finish, 4);
    sqlite3_bind_null(finish, 5);
    sqlite3_bind_text(finish, 6, "ok\n", -1, SQLITE_STATIC);
    sqlite3_bind_int64(finish, 7, 12);
    sqlite3_bind_text(finish, 8, created, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(finish, 9, r.id, -1, SQLITE_TRANSIENT);
    step(finish, SQLITE_DONE, "finish");
    sqlite3_reset(finish);
    if (sqlite3_changes(db) != 1) die("finish lost");

    /* run_finished */
    newID("evt", evtID);
    snprintf(meta, sizeof meta,
             "{\"duration_ms\":%d,\"exit_code\":%d,\"job_id\":\"%s\",\"run_id\":\"%s\","
             "\"status\":\"success\"}",
             12, 0, r.jobID, r.id);
    now(created);
    sqlite3_bind_text(insEvent, 1, evtID, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insEvent, 2, "info", -1, SQLITE_STATIC);
    sqlite3_bind_text(insEvent, 3, "job_run", -1, SQLITE_STATIC);
    sqlite3_bind_text(insEvent, 4, "run_finished", -1, SQLITE_STATIC);
    sqlite3_bind_text(insEvent, 5, meta, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insEvent, 6, created, -1, SQLITE_TRANSIENT);
    step(insEvent, SQLITE_DONE, "event");
    sqlite3_reset(insEvent);
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  printf("runs_per_sec %.0f\n", n / secs);

  sqlite3_stmt* all[] = {insJob, insRun, getRun, begin, commit, nextDue, claim, finish, insEvent};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; i++) sqlite3_finalize(all[i]);
  sqlite3_close(db);
  return 0;
}
