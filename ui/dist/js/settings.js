// Settings and storage: retention, the output cap, the alert webhook and the alert rules, each
// saved with its validation shown; a test alert with each channel's outcome, and the latest
// alerts; the storage taken by the database and the run outputs; purge-now (after a
// confirmation) and the figures of the last start-up catch-up. A part whose endpoint this daemon
// does not offer says so instead of failing silently.

import {api} from './api.js';
import {h, fill, field, confirmAction, flash} from './dom.js';
import {describeError} from './messages.js';
import {formatBytes, formatLocal} from './format.js';

function unavailable(what, err) {
  if (err && err.missing && !err.code) return `${what} is not available from this daemon (it answered ${err.status}).`;
  return `${what}: ${describeError(err).text}`;
}

function wholeNumber(text) {
  const t = String(text).trim();
  return /^-?\d+$/.test(t) ? Number(t) : NaN;
}

// The alert rules' error codes in words, and the field each concerns.
const RULE_ERRORS = {
  alert_after_failures_must_be_positive: ['alert_after_failures', 'Alert from the 1st failure or later: enter 1 or more.'],
  alert_late_after_sec_must_not_be_negative: ['alert_late_after_sec', 'Enter 0 (off) or a number of seconds.'],
  alert_overrun_after_sec_must_not_be_negative: ['alert_overrun_after_sec', 'Enter 0 (off) or a number of seconds.'],
};

// What each alert event in the history was about.
const ALERT_KINDS = {
  terminal_failure: 'Job failed',
  job_recovered: 'Job recovered',
  run_late: 'Run late',
  run_overrun: 'Run taking too long',
  test: 'Test alert',
};

// {what, sent} for an alert event name such as "run_late_alert_failed".
function describeAlert(message) {
  const m = /^(.*?)_alert_(sent|failed)$/.exec(message);
  if (!m) return {what: message, sent: null};
  return {what: ALERT_KINDS[m[1]] || m[1].replace(/_/g, ' '), sent: m[2] === 'sent'};
}

// A checkbox with its label beside it and a hint below, the hint tied to it for screen readers.
function checkField(label, name, hint) {
  const control = h('input', {type: 'checkbox', name, id: `rule-${name}`});
  const hintEl = h('p', {class: 'hint', id: `rule-${name}-hint`}, hint);
  control.setAttribute('aria-describedby', hintEl.id);
  return {el: h('div', {class: 'field'}, h('label', {class: 'inline', for: control.id}, control, label), hintEl), control};
}

function section(titleText, id, ...children) {
  return h('section', {class: 'card', 'aria-labelledby': id}, h('h2', {id}, titleText), ...children);
}

export function settingsView(main) {
  let stopped = false;

  // ---- Retention and output cap
  const retention = field('Keep run history for (days)', h('input', {type: 'number', min: '1', step: '1', name: 'retention_days'}),
    'Runs that ended longer ago than this are deleted, with their output, by the nightly clean-up.');
  const maxLog = field('Maximum output bytes', h('input', {type: 'number', min: '1', step: '1', name: 'max_log_bytes'}),
    'Run output files are removed, oldest first, beyond this total.');
  const maxLogHuman = h('output', {for: maxLog.control.id, class: 'muted'});
  const concurrency = field('Concurrency', h('select', {name: 'global_concurrency'},
    h('option', {value: '1'}, '1'), h('option', {value: '2'}, '2')),
    'Kept and shown only: how many runs execute at once is set when the daemon starts ' +
    '(LURVIK_RUNNER_CONCURRENCY, 4 unless set).');
  const retentionResult = h('p', {class: 'muted', role: 'status'});
  const retentionError = h('p', {class: 'error', role: 'alert', hidden: true});
  const showHuman = () => {
    const n = wholeNumber(maxLog.control.value);
    maxLogHuman.textContent = Number.isNaN(n) ? '' : `= ${formatBytes(n)}`;
  };
  maxLog.control.addEventListener('input', showHuman);
  maxLog.el.insertBefore(maxLogHuman, maxLog.control.nextSibling);

  async function saveRetention(ev) {
    ev.preventDefault();
    for (const x of [retention, maxLog, concurrency]) x.setError('');
    retentionError.hidden = true;
    const body = {};
    let ok = true;
    for (const [key, f] of [['retention_days', retention], ['max_log_bytes', maxLog]]) {
      const n = wholeNumber(f.control.value);
      if (Number.isNaN(n)) {
        f.setError('Enter a whole number.');
        ok = false;
      } else {
        body[key] = n;
      }
    }
    body.global_concurrency = Number(concurrency.control.value);
    if (!ok) return;
    try {
      const r = await api('PUT', '/settings/retention', body);
      retentionResult.textContent = `Saved. The output cap removed ${r.cap_deleted_output_files} file(s), ` +
        `${formatBytes(r.cap_freed_bytes)} freed.`;
      flash('Retention settings saved.');
      loadUsage();
    } catch (err) {
      const d = describeError(err);
      const target = {retention_days: retention, max_log_bytes: maxLog, global_concurrency: concurrency}[d.field];
      if (target) target.setError(d.text);
      else {
        retentionError.textContent = unavailable('Saving retention', err);
        retentionError.hidden = false;
      }
    }
  }

  // ---- Alerts
  const webhook = field('Alert webhook URL', h('input', {type: 'url', name: 'alert_webhook_url', autocomplete: 'off',
    placeholder: 'https://hooks.example.org/…'}), 'Receives a JSON document for every alert: a run that failed for the last time, and what the alert ' +
    'rules add. Empty turns the webhook off.');
  const alertsResult = h('p', {class: 'muted', role: 'status'});
  async function saveAlerts(ev) {
    ev.preventDefault();
    webhook.setError('');
    try {
      const r = await api('PUT', '/settings/alerts', {alert_webhook_url: webhook.control.value});
      webhook.control.value = r.alert_webhook_url;
      alertsResult.textContent = r.alert_webhook_url ? 'Saved. Alerts are on.' : 'Saved. The webhook is off.';
      flash('Alert settings saved.');
    } catch (err) {
      webhook.setError(unavailable('Saving the webhook', err));
    }
  }

  // ---- Alert rules
  const afterFailures = field('Alert after this many failures in a row',
    h('input', {type: 'number', min: '1', step: '1', name: 'alert_after_failures'}),
    'A job that fails for the last time (after its retries) alerts only once it has failed this many times in a ' +
    'row since its last success. 1 alerts on every failure; 3 lets a job fail twice quietly.');
  const oncePerStreak = checkField('Only the first alert of a streak', 'alert_once_per_streak',
    'While a job keeps failing, alert once and then stay quiet until it succeeds again.');
  const onRecovery = checkField('Tell me when a failing job works again', 'alert_on_recovery',
    'After a failure that alerted, the next success sends one "job recovered" alert.');
  const lateAfter = field('Alert when a run is late by (seconds)',
    h('input', {type: 'number', min: '0', step: '1', name: 'alert_late_after_sec'}),
    'A run still waiting to start this long after its scheduled time (every worker busy, or the daemon was ' +
    'down) sends one "run late" alert. 0 turns this off.');
  const overrunAfter = field('Alert when a run takes longer than (seconds)',
    h('input', {type: 'number', min: '0', step: '1', name: 'alert_overrun_after_sec'}),
    'A run still running this long after it started sends one "run taking too long" alert, so a hung job is ' +
    'noticed before its time-out. 0 turns this off.');
  const desktop = checkField('Also show alerts as desktop notifications', 'alert_desktop',
    'Every alert also appears on the computer the daemon runs on (Notification Center on macOS, ' +
    'notify-send on Linux), whether or not a webhook is set.');
  const rulesResult = h('p', {class: 'muted', role: 'status'});
  const rulesError = h('p', {class: 'error', role: 'alert', hidden: true});
  const numberRules = [['alert_after_failures', afterFailures], ['alert_late_after_sec', lateAfter],
    ['alert_overrun_after_sec', overrunAfter]];
  const boolRules = [['alert_once_per_streak', oncePerStreak], ['alert_on_recovery', onRecovery],
    ['alert_desktop', desktop]];
  function showRules(r) {
    for (const [key, f] of numberRules) f.control.value = String(r[key]);
    for (const [key, f] of boolRules) f.control.checked = Boolean(r[key]);
  }
  async function loadRules() {
    try {
      const r = await api('GET', '/settings/alert-rules');
      if (!stopped) showRules(r);
    } catch (err) {
      rulesError.textContent = unavailable('Reading the alert rules', err);
      rulesError.hidden = false;
    }
  }
  async function saveRules(ev) {
    ev.preventDefault();
    for (const [, f] of numberRules) f.setError('');
    rulesError.hidden = true;
    const body = {};
    let ok = true;
    for (const [key, f] of numberRules) {
      const n = wholeNumber(f.control.value);
      if (Number.isNaN(n)) {
        f.setError('Enter a whole number.');
        ok = false;
      } else {
        body[key] = n;
      }
    }
    for (const [key, f] of boolRules) body[key] = f.control.checked;
    if (!ok) return;
    try {
      const r = await api('PUT', '/settings/alert-rules', body);
      showRules(r);
      rulesResult.textContent = 'Saved. The new rules apply to the next alert.';
      flash('Alert rules saved.');
    } catch (err) {
      const known = RULE_ERRORS[err && err.code];
      const target = known && Object.fromEntries(numberRules)[known[0]];
      if (target) target.setError(known[1]);
      else {
        rulesError.textContent = unavailable('Saving the alert rules', err);
        rulesError.hidden = false;
      }
    }
  }

  // ---- Test alert and history
  const testResult = h('div', {role: 'status', 'aria-live': 'polite'});
  const testButton = h('button', {type: 'button', onclick: sendTest}, 'Send test alert');
  async function sendTest() {
    testButton.disabled = true;
    fill(testResult, h('p', {class: 'muted'}, 'Sending…'));
    try {
      const r = await api('POST', '/settings/alerts/test');
      if (!r.channels.length) {
        fill(testResult, h('p', {class: 'notice'},
          'Nothing was sent: no webhook is set and desktop notifications are off.'));
      } else {
        fill(testResult, h('ul', {class: 'outcomes'}, r.channels.map((c) =>
          h('li', {}, h('strong', {}, c.channel === 'webhook' ? 'Webhook: ' : 'Desktop: '), c.outcome))));
      }
      loadHistory();
    } catch (err) {
      fill(testResult, h('p', {class: 'notice'}, unavailable('Sending a test alert', err)));
    } finally {
      testButton.disabled = false;
    }
  }

  const historyBox = h('div', {}, h('p', {class: 'muted'}, 'Loading…'));
  async function loadHistory() {
    try {
      const r = await api('GET', '/settings/alerts/history');
      if (stopped) return;
      if (!r.alerts.length) {
        fill(historyBox, h('p', {class: 'muted'}, 'No alert has been sent yet.'));
        return;
      }
      fill(historyBox, h('div', {class: 'table-wrap'}, h('table', {class: 'compact alerts'},
        h('caption', {class: 'muted'}, 'The latest 20 alerts, newest first'),
        h('thead', {}, h('tr', {}, h('th', {scope: 'col'}, 'When'), h('th', {scope: 'col'}, 'Alert'),
          h('th', {scope: 'col'}, 'Outcome'))),
        h('tbody', {}, r.alerts.map((a) => {
          const d = describeAlert(a.message);
          const details = a.details || {};
          let outcome = d.sent === null ? a.message : (d.sent ? 'Sent' : 'Failed');
          if (details.error) outcome += `: ${details.error}`;
          if (Array.isArray(details.channels)) {
            outcome += ` (${details.channels.map((c) => `${c.channel}: ${c.delivered ? 'delivered' : 'not delivered'}`).join(', ')})`;
          }
          return h('tr', {},
            h('td', {}, formatLocal(a.created_at)),
            h('td', {}, d.what, details.run_id ? h('span', {class: 'muted'}, ` · ${details.run_id}`) : null),
            h('td', {}, d.sent === false ? h('span', {class: 'badge s-failed'}, outcome) : outcome));
        })))));
    } catch (err) {
      fill(historyBox, h('p', {class: 'notice'}, unavailable('The alert history', err)));
    }
  }

  // ---- Storage
  const usageBox = h('div', {class: 'usage'}, h('p', {class: 'muted'}, 'Loading…'));
  async function loadUsage() {
    try {
      const u = await api('GET', '/storage/usage');
      if (stopped) return;
      const total = Math.max(u.total_bytes, 1);
      const cap = Math.max(u.max_log_bytes, 1);
      fill(usageBox,
        h('div', {class: 'bar', role: 'img',
          'aria-label': `Database ${formatBytes(u.db_bytes)}, outputs ${formatBytes(u.run_output_bytes)}`},
          h('span', {class: 'seg db', style: `width: ${(100 * u.db_bytes / total).toFixed(1)}%`}),
          h('span', {class: 'seg out', style: `width: ${(100 * u.run_output_bytes / total).toFixed(1)}%`})),
        h('dl', {class: 'figures'},
          h('dt', {}, h('span', {class: 'swatch db'}), 'Database'), h('dd', {}, formatBytes(u.db_bytes)),
          h('dt', {}, h('span', {class: 'swatch out'}), 'Run outputs'),
          h('dd', {}, `${formatBytes(u.run_output_bytes)} of ${formatBytes(u.max_log_bytes)} cap ` +
            `(${(100 * u.run_output_bytes / cap).toFixed(1)}%)`),
          h('dt', {}, 'Total'), h('dd', {}, formatBytes(u.total_bytes))));
    } catch (err) {
      fill(usageBox, h('p', {class: 'notice'}, unavailable('Storage usage', err)));
    }
  }

  // ---- Maintenance
  const days = field('Purge runs older than (days)', h('input', {type: 'number', min: '1', step: '1', value: '30', name: 'older_than_days'}),
    'Deletes now, after you confirm, every run that ended more than this many days ago, with its output.');
  const purgeSuccess = h('input', {type: 'checkbox', id: 'maint-success-only'});
  const purgeResult = h('p', {class: 'muted', role: 'status'});
  async function purge(ev) {
    ev.preventDefault();
    days.setError('');
    const n = wholeNumber(days.control.value);
    if (Number.isNaN(n)) {
      days.setError('Enter a whole number.');
      return;
    }
    const ok = await confirmAction('Purge run history?',
      `Every ${purgeSuccess.checked ? 'successful ' : ''}run of every job that ended more than ${n} day(s) ago ` +
      'will be deleted, with its output. This cannot be undone.', 'Purge runs');
    if (!ok) return;
    try {
      const r = await api('POST', '/maintenance/purge', {older_than_days: n, success_only: purgeSuccess.checked});
      purgeResult.textContent = `Deleted ${r.deleted_runs} run(s) and ${r.deleted_output_files} output file(s); ` +
        `the cap removed ${r.cap_deleted_output_files} more (${formatBytes(r.cap_freed_bytes)}).`;
      loadUsage();
    } catch (err) {
      const d = describeError(err);
      if (d.field === 'older_than_days') days.setError(d.text);
      else purgeResult.textContent = unavailable('Purge', err);
    }
  }

  // ---- Start-up catch-up
  const catchupBox = h('div', {}, h('p', {class: 'muted'}, 'Loading…'));
  function showCatchup(c) {
    if (!c) return;
    const when = c.last_run_at ? formatLocal(c.last_run_at) : 'never';
    fill(catchupBox, h('dl', {class: 'figures'},
      h('dt', {}, 'Last catch-up'), h('dd', {}, when),
      h('dt', {}, 'Window'), h('dd', {}, c.window_start_at
        ? `${formatLocal(c.window_start_at)} – ${formatLocal(c.window_end_at)}` : '—'),
      h('dt', {}, 'Jobs scanned'), h('dd', {}, String(c.jobs_scanned)),
      h('dt', {}, 'Runs queued'), h('dd', {}, String(c.runs_enqueued)),
      h('dt', {}, 'Already queued'), h('dd', {}, String(c.skipped_existing)),
      h('dt', {}, 'Jobs cut short'), h('dd', {}, String(c.truncated_jobs))));
  }

  const settingsNotice = h('p', {class: 'notice', role: 'alert', hidden: true});
  async function loadSettings() {
    try {
      const s = await api('GET', '/settings');
      if (stopped) return;
      retention.control.value = String(s.retention_days);
      maxLog.control.value = String(s.max_log_bytes);
      concurrency.control.value = String(s.global_concurrency);
      webhook.control.value = s.alert_webhook_url;
      showHuman();
      showCatchup(s.startup_catchup);
    } catch (err) {
      settingsNotice.textContent = unavailable('Reading the settings', err);
      settingsNotice.hidden = false;
      fill(catchupBox, h('p', {class: 'notice'}, unavailable('The catch-up figures', err)));
    }
  }

  fill(main,
    h('div', {class: 'view-head'}, h('h1', {}, 'Settings')),
    settingsNotice,
    h('div', {class: 'cards'},
      section('Retention', 'retention-title',
        h('form', {onsubmit: saveRetention, novalidate: true},
          retention.el, maxLog.el, concurrency.el, retentionError,
          h('div', {class: 'actions'}, h('button', {type: 'submit'}, 'Save retention')), retentionResult)),
      section('Alerts', 'alerts-title',
        h('form', {onsubmit: saveAlerts, novalidate: true}, webhook.el,
          h('div', {class: 'actions'}, h('button', {type: 'submit'}, 'Save webhook')), alertsResult),
        h('div', {class: 'actions'}, testButton),
        h('p', {class: 'hint'}, 'Sends a sample alert through the webhook and, when they are on, the desktop ' +
          'notifications, and shows what became of each.'),
        testResult),
      section('Alert rules', 'alert-rules-title',
        h('form', {onsubmit: saveRules, novalidate: true},
          afterFailures.el, oncePerStreak.el, onRecovery.el, lateAfter.el, overrunAfter.el, desktop.el, rulesError,
          h('div', {class: 'actions'}, h('button', {type: 'submit'}, 'Save alert rules')), rulesResult)),
      section('Alert history', 'alert-history-title', historyBox),
      section('Storage', 'storage-title', usageBox),
      section('Maintenance', 'maintenance-title',
        h('form', {onsubmit: purge, novalidate: true}, days.el,
          h('div', {class: 'field'}, h('label', {class: 'inline'}, purgeSuccess, ' Only successful runs')),
          h('div', {class: 'actions'}, h('button', {type: 'submit', class: 'danger'}, 'Purge now')), purgeResult),
        h('p', {class: 'muted'}, 'The daemon compacts the database on its own: once a week, and after a nightly ' +
          'purge that deletes 10,000 runs or more.')),
      section('Last start-up catch-up', 'catchup-title', catchupBox)));

  loadSettings();
  loadRules();
  loadHistory();
  loadUsage();
  return () => { stopped = true; };
}
