#!/usr/bin/env bash
# Crash test: kills the built daemon with SIGKILL over and over while it runs per-minute jobs and
# a stream of run-nows, and after every restart checks that the crash left nothing wrong behind:
#
#   1. integrity     PRAGMA integrity_check answers "ok";
#   2. stale-running no run that started before the restart is still "running";
#   3. once          no activation of a per-minute job has two runs (attempt 0, same job, same
#                    minute of scheduled_at);
#   4. orphans       no command started by an earlier daemon is alive (its process group is gone,
#                    or holds only zombies);
#   5. run-now       every run-now that was answered 202 exists in job_runs.
#
# Kills come at random moments (one to six seconds after the start) and, one time in three,
# right after a tick: within 300 ms of a "scheduled run enqueued" log line. At the end the last
# daemon is stopped with SIGTERM (it must exit 0), the checks run once more with every daemon
# counted as earlier, and a summary is printed.
#
# Usage:
#   scripts/crash-test.sh [MINUTES]      long form: kill and restart until MINUTES (default 30)
#                                        have passed
#   scripts/crash-test.sh --short        short form: one random kill and one right after a tick,
#                                        in at most about two minutes
#   --keep-going                         report failed checks and go on; exit 1 at the end
#
# Environment: LURVIK_DAEMON names the daemon (default build/daemon, else build-test/daemon);
# CRASH_SEED seeds the random kill moments, to replay a run (the seed is printed).
#
# Needs bash 4 or later, curl, sqlite3 and coreutils. Everything happens in a fresh temporary
# directory that is removed at exit; the daemon, the run-now loop and every command a daemon of
# this test started are killed at exit, whatever the outcome.
set -euo pipefail

readonly kRandomKillMinMs=1000 kRandomKillSpanMs=5000 # random kills: 1.0 to 6.0 s after start
readonly kTickKillSpanMs=300                          # tick kills: 0 to 300 ms after the line
readonly kStartTimeoutSec=90 kTickTimeoutSec=90 kStopTimeoutSec=60
readonly kOrphanGraceSec=5 # how long after a start a command of an earlier daemon may linger

usage() { sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; }

short=0 keep_going=0 minutes=30
for arg in "$@"; do
  case $arg in
    --short) short=1 ;;
    --keep-going) keep_going=1 ;;
    -h | --help) usage; exit 0 ;;
    *[!0-9]* | '' | 0) echo "crash test: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
    *) minutes=$arg ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
daemon_bin=${LURVIK_DAEMON:-}
if [[ -z $daemon_bin ]]; then
  daemon_bin=$root/build/daemon
  [[ -x $daemon_bin ]] || daemon_bin=$root/build-test/daemon
fi
[[ -x $daemon_bin ]] || { echo "crash test: no daemon at $daemon_bin (set LURVIK_DAEMON)" >&2; exit 2; }
daemon_bin=$(cd "$(dirname "$daemon_bin")" && pwd)/$(basename "$daemon_bin")
for tool in curl sqlite3; do
  command -v "$tool" >/dev/null || { echo "crash test: $tool is required" >&2; exit 2; }
done

seed=${CRASH_SEED:-$(( $(date +%s) % 32768 ))}
RANDOM=$seed

daemon_pid='' runnow_pid='' port='' gen=0 log='' log_partial=''
kills_random=0 kills_tick=0 failed_rounds=0 restarts=0 summarized=1 summarized_failure=0
declare -A failed_checks=()
interrupted=0 cleaning=0

dir=$(mktemp -d "${TMPDIR:-/tmp}/lurvik-crash.XXXXXX")
# INT and TERM only note the signal; the next nap exits. Exiting from the trap itself would run
# the cleanup inside whatever builtin the signal interrupted, and bash 5.2 can crash on a read
# inside a trap that interrupted a read with a time-out.
trap cleanup EXIT
trap 'interrupted=130' INT
trap 'interrupted=143' TERM
db=$dir/data/lurvik.db
pids_file=$dir/pids          # "GENERATION PGID" a line, written by every command the jobs run
runnow_ids=$dir/runnow-ids   # the run id of every run-now answered 202, a line each
runnow_other=$dir/runnow-other # the status of every other answer (connection failures aside)
failures=$dir/failures       # what the checks of one round found, shown then cleared

# ---------------------------------------------------------------------------------------------
# Small tools

mkfifo "$dir/nap.fifo"
exec 9<>"$dir/nap.fifo"
# Sleeps for a fraction of a second without starting a process: nobody ever writes the pipe.
# Every wait of this script goes through here, so this is where an interruption takes effect.
nap() {
  read -r -t "$1" -u 9 _ || true
  (( interrupted == 0 || cleaning )) || exit "$interrupted"
}

# Sets DELAY to MIN_MS plus a random part up to SPAN_MS, as seconds with a fraction. It sets a
# variable rather than printing, because a subshell would not advance this shell's RANDOM, and
# CRASH_SEED is to replay the same moments.
random_delay() {
  local ms=$(( $1 + (RANDOM * 32768 + RANDOM) % ($2 + 1) ))
  printf -v DELAY '%d.%03d' $(( ms / 1000 )) $(( ms % 1000 ))
}

sql() { sqlite3 -batch -bail -cmd '.timeout 10000' "$db" "$@"; }

utc_now() { date -u +%Y-%m-%dT%H:%M:%SZ; }

# True when process PID exists and is not a zombie. Reads /proc where there is one, so that the
# waits that ask this many times a second start no process.
alive() {
  local rest
  if [[ -d /proc/self ]]; then
    { read -r rest <"/proc/$1/stat"; } 2>/dev/null || return 1
    rest=${rest##*) }
    [[ ${rest%% *} != Z ]]
  else
    rest=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    [[ -n $rest && $rest != Z* ]]
  fi
}

# Prints "PGID PID STATE" for every process that is not a zombie: a zombie has ended, only its
# parent's wait is missing.
live_processes() {
  if [[ -d /proc/self ]]; then
    local f rest state pid
    for f in /proc/[0-9]*/stat; do
      # After the command name in parentheses: state, parent pid, process group, ...
      { read -r rest <"$f"; } 2>/dev/null || continue
      rest=${rest##*) }
      state=${rest%% *}
      [[ $state != Z ]] || continue
      rest=${rest#* }
      rest=${rest#* }
      pid=${f#/proc/}
      echo "${rest%% *} ${pid%/stat} $state"
    done
  else
    local g p st
    while read -r g p st; do
      [[ $st == Z* ]] || echo "$g $p $st"
    done < <(ps -A -o pgid=,pid=,stat=)
  fi
  return 0
}

# True when process PID carries this test's mark in its environment, so that it is provably
# ours: pids are reused, and a recorded group id may since name somebody else's group.
is_ours() {
  local v
  if [[ -d /proc/self ]]; then
    while IFS= read -r -d '' v; do
      [[ $v == "CRASH_DIR=$dir" ]] && return 0
    done 2>/dev/null <"/proc/$1/environ"
    return 1
  fi
  ps -E -ww -o command= -p "$1" 2>/dev/null | grep -qF "CRASH_DIR=$dir"
}

# The recorded process groups, "GENERATION PGID" a line, once each.
recorded_groups() { if [[ -s $pids_file ]]; then sort -u "$pids_file"; fi; }

# Prints "GENERATION PGID PID STATE ARGS" for every live process of ours in a group that a
# command of a generation below BELOW recorded.
our_recorded_processes() {
  local below=$1 g pgid pid state
  local -A gen_of=()
  while read -r g pgid; do
    if (( g < below )) && kill -0 -- "-$pgid" 2>/dev/null; then gen_of[$pgid]=$g; fi
  done < <(recorded_groups)
  (( ${#gen_of[@]} )) || return 0
  while read -r pgid pid state; do
    if [[ -z ${gen_of[$pgid]:-} ]] || ! is_ours "$pid"; then continue; fi
    echo "${gen_of[$pgid]} $pgid $pid $state $(ps -o args= -p "$pid" 2>/dev/null || true)"
  done < <(live_processes)
}

tail_log() {
  [[ -n $log && -s $log ]] || return 0
  echo "--- last lines of $(basename "$log") ---"
  tail -n 25 "$log"
}

die() {
  echo "crash test: FAILED: $*" >&2
  tail_log >&2
  exit 1
}

cleanup() {
  local rc=$?
  cleaning=1
  set +e
  [[ -n $runnow_pid ]] && kill -TERM -- "-$runnow_pid" 2>/dev/null
  [[ -n $daemon_pid ]] && alive "$daemon_pid" && kill -KILL -- "-$daemon_pid"
  wait 2>/dev/null
  nap 0.2 # a command the daemon started just before it died records itself now
  local g pgid rest
  while read -r g pgid rest; do
    kill -KILL -- "-$pgid" 2>/dev/null
  done < <(our_recorded_processes $(( gen + 1 )))
  if (( ! summarized )); then
    summarized_failure=1
    summary >&2
  fi
  exec 8<&- 9<&-
  rm -rf "$dir"
  exit "$rc"
}

# ---------------------------------------------------------------------------------------------
# The daemon's log, read line by line as it grows (fd 8)

# Sets LOG_LINE to the next whole line of the log; false when none has been written yet.
next_log_line() {
  local chunk=''
  if IFS= read -r chunk <&8; then
    LOG_LINE=$log_partial$chunk
    log_partial=''
    return 0
  fi
  log_partial+=$chunk
  return 1
}

drain_log() { while next_log_line; do :; done; }

# Waits until the log holds a line with the message MSG; fails the test when TIMEOUT seconds
# pass or the daemon ends first.
wait_for_log() {
  local msg=$1 deadline=$(( SECONDS + $2 ))
  while :; do
    while next_log_line; do
      [[ $LOG_LINE == *"\"msg\":\"$msg\""* ]] && return 0
    done
    if ! alive "$daemon_pid"; then
      reap_daemon
      die "daemon generation $gen ended (status $DAEMON_RC) while waiting for \"$msg\""
    fi
    (( SECONDS < deadline )) || die "daemon generation $gen logged no \"$msg\" within ${2}s"
    nap 0.05
  done
}

# ---------------------------------------------------------------------------------------------
# Starting and stopping the daemon

# A port nobody listens on: something answering a connection means taken.
pick_port() {
  local p i
  for i in $(seq 50); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    if ! (: <>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  die "no free port found"
}

http_status() { curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$@" || true; }

# Starts the next generation of the daemon and returns once it answers HTTP. Every command it
# runs sees CRASH_GEN (its generation) and CRASH_DIR (this test's mark) in its environment.
start_daemon() {
  gen=$(( gen + 1 ))
  log=$dir/daemon-$gen.log
  for _ in 1 2 3; do
    port=$(pick_port)
    echo "$port" >"$dir/port"
    : >"$log"
    exec 8<&-
    exec 8<"$log"
    log_partial=''
    set -m # the daemon leads a process group of its own, so that killing it spares this shell
    (cd "$dir" && LURVIK_ADDR=127.0.0.1:$port LURVIK_DATA_DIR=$dir/data CRASH_GEN=$gen \
      CRASH_DIR=$dir exec "$daemon_bin" 8<&- 9<&-) >>"$log" 2>&1 &
    daemon_pid=$!
    set +m
    wait_for_log "daemon started" "$kStartTimeoutSec"
    local deadline=$(( SECONDS + 30 ))
    until [[ $(http_status "http://127.0.0.1:$port/health") == 200 ]]; do
      if ! alive "$daemon_pid"; then
        reap_daemon
        # Another process may have taken the port since it was picked.
        grep -qi 'address already in use' "$log" && continue 2
        die "daemon generation $gen ended after its start"
      fi
      (( SECONDS < deadline )) || die "daemon generation $gen did not answer GET /health"
      nap 0.1
    done
    return 0
  done
  die "daemon generation $gen found no free port in three tries"
}

# Waits for the daemon that has ended or was killed; sets DAEMON_RC to its exit status.
reap_daemon() {
  DAEMON_RC=0
  wait "$daemon_pid" 2>/dev/null || DAEMON_RC=$?
  daemon_pid=''
}

kill_daemon() {
  alive "$daemon_pid" || { reap_daemon; die "daemon generation $gen ended on its own (status $DAEMON_RC)"; }
  kill -KILL -- "-$daemon_pid"
  reap_daemon
}

# Marks the restart: runs that started before the returned time (row-time text, to the second)
# belong to the killed daemon. The next daemon starts only once the clock has passed that
# second, so none of its runs can sort before the mark.
restart_mark() {
  local mark
  mark=$(utc_now)
  while [[ $(utc_now) == "$mark" ]]; do nap 0.05; done
  RESTART_MARK=$mark
}

# ---------------------------------------------------------------------------------------------
# Jobs and the run-now stream

post_json() { # PATH BODY: prints the answer's body, then its status on a line of its own
  curl -s --max-time 10 -X POST -H 'Content-Type: application/json' --data "$2" \
    -w '\n%{http_code}' "http://127.0.0.1:$port$1" || true
}

# Creates a shell job and sets JOB_ID to its id. The command records "GENERATION PGID" (its shell leads
# the run's process group), then sleeps SLEEP seconds.
create_job() {
  local name=$1 schedule=$2 overlap=$3 sleep_sec=$4 answer
  local command="echo \\\"\$CRASH_GEN \$\$\\\" >> $pids_file; sleep $sleep_sec"
  answer=$(post_json /jobs "{\"name\":\"$name\",\"type\":\"shell\",\"schedule\":\"$schedule\",\
\"timezone\":\"UTC\",\"payload\":{\"command\":\"$command\"},\"overlap_policy\":\"$overlap\",\
\"timeout_sec\":60,\"retry_max\":0}")
  [[ ${answer##*$'\n'} == 201 && $answer =~ \"id\":\"([A-Za-z0-9_-]+)\" ]] ||
    die "POST /jobs for $name answered: $answer"
  JOB_ID=${BASH_REMATCH[1]}
}

minute_jobs=() runnow_job=''
create_jobs() {
  local i overlap=(skip allow skip)
  for i in 0 1 2; do
    create_job "crash-minute-$(( i + 1 ))" '* * * * *' "${overlap[i]}" 20
    minute_jobs+=("$JOB_ID")
  done
  # Never fires on its own. Its command outlives a restart and the orphan check's grace, so that
  # most kills leave one of its runs executing.
  create_job crash-run-now '0 0 1 1 *' skip 30
  runnow_job=$JOB_ID
}

# Every ~0.3 s, POSTs a run-now to whichever daemon is up and records the 202 answers.
runnow_loop() {
  local answer code current_port
  while :; do
    read -r current_port <"$dir/port"
    curl -s --max-time 5 -X POST -o "$dir/runnow-answer" -w '%{http_code}\n' \
      "http://127.0.0.1:$current_port/jobs/$runnow_job/run" >"$dir/runnow-code" || true
    code='' answer=''
    read -r code <"$dir/runnow-code" || true
    [[ $code != 202 ]] || read -r answer <"$dir/runnow-answer" || true
    if [[ $code == 202 && $answer =~ \"run_id\":\"([A-Za-z0-9_-]+)\" ]]; then
      echo "${BASH_REMATCH[1]}" >>"$runnow_ids"
    elif [[ -n $code && $code != 000 ]]; then
      echo "$code" >>"$runnow_other"
    fi
    nap 0.3
  done
}

start_runnow_loop() {
  set -m
  runnow_loop 8<&- &
  runnow_pid=$!
  set +m
}

# ---------------------------------------------------------------------------------------------
# The checks. Each prints its offending rows, one a line, and prints nothing when all is well.

check_integrity() {
  local answer
  answer=$(sql 'PRAGMA integrity_check;' 2>&1) || true
  [[ $answer == ok ]] || echo "$answer"
  return 0
}

check_stale_running() { # MARK: the restart time
  sql "SELECT 'run ' || id || ' of job ' || job_id || ' started ' || started_at ||
              ' is still running' FROM job_runs
       WHERE status = 'running' AND started_at < '$1' ORDER BY started_at;"
}

check_once_per_activation() {
  local ids
  ids=$(printf "'%s'," "${minute_jobs[@]}")
  sql "SELECT 'job ' || job_id || ' minute ' || substr(scheduled_at, 1, 16) || ': ' ||
              group_concat(id || ' scheduled ' || scheduled_at, ', ')
       FROM (SELECT * FROM job_runs WHERE attempt = 0 AND job_id IN (${ids%,})
             ORDER BY scheduled_at, id)
       GROUP BY job_id, substr(scheduled_at, 1, 16) HAVING count(*) > 1;"
}

# Commands of a generation below GEN that are still alive. A daemon ends them during its start,
# but signals take effect asynchronously, so a group gets kOrphanGraceSec from the start.
check_no_orphans() {
  local deadline=$(( SECONDS + kOrphanGraceSec )) found g pgid pid state args
  while :; do
    found=$(our_recorded_processes "$1")
    [[ -n $found ]] || return 0
    (( SECONDS < deadline )) || break
    nap 0.5
  done
  while read -r g pgid pid state args; do
    echo "generation $g, process group $pgid: pid $pid state $state: $args"
  done <<<"$found"
}

check_runnows_exist() {
  [[ -s $runnow_ids ]] || return 0
  local lines
  lines=$(wc -l <"$runnow_ids") # whole lines only: the loop may be writing the last one
  (( lines > 0 )) || return 0
  {
    echo "WITH answered(id) AS (VALUES"
    head -n "$lines" "$runnow_ids" | sed "s/.*/('&')/" | paste -sd, -
    echo ") SELECT 'run ' || id || ' was answered 202 but is not in job_runs' FROM answered"
    echo "  WHERE id NOT IN (SELECT id FROM job_runs);"
  } | sql
}

# Runs check NAME (the command that follows) and adds what it found to this round's failures; a
# check that cannot run fails too. A row already reported by an earlier round is not reported
# again: with --keep-going, rows that stay would repeat.
run_check() {
  local name=$1 seen=$dir/reported-$1 out rc=0 rows
  shift
  out=$("$@" 2>&1) || rc=$?
  (( rc == 0 )) || out+=$'\n'"the check itself failed (status $rc)"
  [[ -n $out ]] || return 0
  touch "$seen"
  rows=$(grep -vxF -f "$seen" <<<"$out" || true)
  [[ -n $rows ]] || return 0
  echo "$rows" >>"$seen"
  failed_checks[$name]=$(( ${failed_checks[$name]:-0} + 1 ))
  local -a lines
  mapfile -t lines <<<"$rows"
  { echo "check $name:"; printf '  %s\n' "${lines[@]}"; } >>"$failures"
}

# Runs every check for a daemon of generation GEN started after MARK; WHEN says which.
run_checks() {
  local current=$1 mark=$2 when=$3
  : >"$failures"
  run_check integrity check_integrity
  run_check stale-running check_stale_running "$mark"
  run_check once check_once_per_activation
  run_check orphans check_no_orphans "$current"
  run_check run-now check_runnows_exist
  [[ -s $failures ]] || return 0
  failed_rounds=$(( failed_rounds + 1 ))
  {
    echo "crash test: FAILED $when:"
    cat "$failures"
    tail_log
  } >&2
  (( keep_going )) || exit 1
}

# ---------------------------------------------------------------------------------------------
# The rounds

restart_and_check() { # WHAT: the kill just done
  restart_mark
  local mark=$RESTART_MARK
  start_daemon
  restarts=$(( restarts + 1 ))
  run_checks "$gen" "$mark" "after restart $restarts (generation $gen, $1)"
}

kill_at_random() {
  random_delay "$kRandomKillMinMs" "$kRandomKillSpanMs"
  nap "$DELAY"
  kill_daemon
  kills_random=$(( kills_random + 1 ))
  restart_and_check "random kill"
}

kill_after_tick() {
  drain_log
  wait_for_log "scheduled run enqueued" "$kTickTimeoutSec"
  random_delay 0 "$kTickKillSpanMs"
  nap "$DELAY"
  kill_daemon
  kills_tick=$(( kills_tick + 1 ))
  restart_and_check "kill after a tick"
}

stop_daemon() {
  alive "$daemon_pid" || { reap_daemon; die "daemon generation $gen ended on its own (status $DAEMON_RC)"; }
  kill -TERM "$daemon_pid"
  local deadline=$(( SECONDS + kStopTimeoutSec ))
  while alive "$daemon_pid"; do
    (( SECONDS < deadline )) || die "daemon generation $gen did not stop within ${kStopTimeoutSec}s of SIGTERM"
    nap 0.1
  done
  reap_daemon
  (( DAEMON_RC == 0 )) || die "daemon generation $gen exited $DAEMON_RC after SIGTERM"
  grep -q '"msg":"shutdown signal received"' "$log" ||
    die "daemon generation $gen did not log \"shutdown signal received\""
}

summary() {
  summarized=1
  local runs='' by_status='' answered=0 other=0
  [[ -f $db ]] && runs=$(sql 'SELECT count(*) FROM job_runs;' 2>/dev/null || true)
  [[ -f $db ]] && by_status=$(sql "SELECT group_concat(status || ' ' || n, ', ') FROM
    (SELECT status, count(*) AS n FROM job_runs GROUP BY status ORDER BY status);" 2>/dev/null || true)
  [[ -s $runnow_ids ]] && answered=$(wc -l <"$runnow_ids")
  [[ -s $runnow_other ]] && other=$(wc -l <"$runnow_other")
  echo "crash test summary (seed $seed, daemon $daemon_bin):"
  local kills=kills
  (( failed_rounds == 0 && ! summarized_failure )) && kills='kills survived'
  echo "  $kills: $(( kills_random + kills_tick )) ($kills_random random, $kills_tick after a tick)"
  echo "  restarts: $restarts"
  echo "  runs: ${runs:-?} (${by_status:-none})"
  echo "  run-nows answered 202: $answered (other answers: $other)"
  echo "  commands started: $(recorded_groups | wc -l) ($(recorded_groups | { grep -c -v "^$gen " || true; }) by daemons since killed)"
  echo "  duration: $(( SECONDS / 60 ))m$(printf '%02d' $(( SECONDS % 60 )))s"
  if (( failed_rounds )); then
    local name line=''
    for name in "${!failed_checks[@]}"; do line+=" $name ${failed_checks[$name]},"; done
    echo "  FAILED rounds: $failed_rounds (checks that found new rows:${line%,})"
  fi
}

echo "crash test: seed $seed, daemon $daemon_bin, directory $dir"
summarized=0 # from here on, a failure prints the figures so far
start_daemon
create_jobs
start_runnow_loop
run_checks "$gen" "0000-01-01T00:00:00Z" "after the first start"

if (( short )); then
  kill_at_random
  kill_after_tick
else
  end=$(( SECONDS + minutes * 60 ))
  while (( SECONDS < end )); do
    if (( RANDOM % 3 == 0 )); then kill_after_tick; else kill_at_random; fi
  done
fi

kill -TERM -- "-$runnow_pid"
wait "$runnow_pid" 2>/dev/null || true
runnow_pid=''
stop_daemon
# With the last daemon stopped, every daemon is an earlier one and no run may still be running.
run_checks $(( gen + 1 )) "9999-12-31T23:59:59Z" "after the final stop"
summary
(( failed_rounds == 0 )) || exit 1
echo "crash test: passed"
