// The API's error codes in words, and the form field each one concerns.

const MESSAGES = {
  invalid_json_body: ['', 'The daemon could not read what was sent. Check the numbers are whole numbers.'],
  name_required: ['name', 'Give the job a name.'],
  type_must_be_shell_or_http: ['type', 'Choose a shell command or an HTTP request.'],
  schedule_required: ['schedule', 'Enter a schedule, for example "*/5 * * * *" or "@daily".'],
  invalid_schedule: ['schedule',
    'This is not a schedule the daemon understands. Use five fields (minute, hour, day of month, ' +
    'month, day of week), such as "30 9 * * 1-5", or a descriptor such as "@hourly". ' +
    'Put the time zone in the time zone field, not in the schedule.'],
  timezone_required: ['timezone', 'Enter a time zone, such as "Europe/Berlin", "UTC" or "Local".'],
  invalid_timezone: ['timezone',
    'This time zone is unknown. Use an IANA name such as "America/New_York", or "UTC" or "Local".'],
  payload_must_be_valid_json: ['payload', 'The job\'s command or request could not be sent as JSON.'],
  timeout_sec_must_be_positive: ['timeout_sec', 'The time-out must be at least 1 second.'],
  retry_max_must_be_non_negative: ['retry_max', 'Retries cannot be fewer than 0.'],
  retry_backoff_sec_must_be_non_negative: ['retry_backoff_sec', 'The back-off cannot be below 0 seconds.'],
  overlap_policy_must_be_skip_or_allow: ['overlap_policy', 'Choose whether overlapping runs are skipped or allowed.'],
  keep_recent_must_be_non_negative: ['keep_recent', 'Keep 0 or more runs.'],
  older_than_days_must_be_positive: ['older_than_days', 'Enter a number of days of 1 or more.'],
  retention_days_must_be_positive: ['retention_days', 'Keep run history for at least 1 day.'],
  max_log_bytes_must_be_positive: ['max_log_bytes', 'The output cap must be at least 1 byte.'],
  global_concurrency_must_be_1_or_2: ['global_concurrency', 'Concurrency must be 1 or 2.'],
  limit_must_be_between_1_and_1000: ['', 'A page holds between 1 and 1000 runs.'],
  invalid_status: ['', 'One of the chosen statuses is not a run status.'],
  invalid_before: ['', 'The time to page from could not be read.'],
  invalid_offset: ['', 'The place in the output to read from could not be read.'],
  count_must_be_positive: ['', 'Ask for at least one activation.'],
  job_not_found: ['', 'This job no longer exists.'],
  run_not_found: ['', 'This run no longer exists.'],
  internal_error: ['', 'The daemon failed to do this. Its log has the details.'],
  scheduler_reload_failed: ['', 'The change was saved, but the scheduler could not pick it up. Check the daemon log.'],
  runner_unavailable: ['', 'The daemon\'s runner is not available.'],
  forbidden_host: ['', 'The daemon refused this page\'s address.'],
  forbidden_origin: ['', 'The daemon refused a request from another site.'],
  daemon_unreachable: ['', 'The daemon cannot be reached. Is it running?'],
};

// {field, text} for an ApiError (or any error).
export function describeError(err) {
  const entry = err && MESSAGES[err.code];
  if (entry) return {field: entry[0], text: entry[1]};
  if (err && err.status === 404) return {field: '', text: 'The daemon does not offer this (it answered 404).'};
  if (err && err.status) return {field: '', text: `The daemon answered with status ${err.status}.`};
  return {field: '', text: String((err && err.message) || err)};
}
