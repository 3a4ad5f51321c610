// Settings and storage: retention, the output cap and the alert webhook, each saved with its
// validation shown; the storage taken by the database and the run outputs; purge-now and the
// figures of the last start-up catch-up. A part whose endpoint this daemon does not offer
// says so instead of failing silently.

import {api} from './api.js';
import {h, fill, field, flash} from './dom.js';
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

function section(titleText, id, ...children) {
  return h('section', {class: 'card', 'aria-labelledby': id}, h('h2', {id}, titleText), ...children);
}

export function settingsView(main) {
  let stopped = false;

  // ---- Retention and output cap
  const retention = field('Keep run history for (days)', h('input', {type: 'number', min: '1', step: '1', name: 'retention_days'}));
  const maxLog = field('Maximum output bytes', h('input', {type: 'number', min: '1', step: '1', name: 'max_log_bytes'}),
    'Run output files are removed, oldest first, beyond this total.');
  const maxLogHuman = h('output', {for: maxLog.control.id, class: 'muted'});
  const concurrency = field('Concurrency', h('select', {name: 'global_concurrency'},
    h('option', {value: '1'}, '1'), h('option', {value: '2'}, '2')));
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
    placeholder: 'https://hooks.example.org/…'}), 'Told about every run that fails for the last time. Empty turns alerts off.');
  const alertsResult = h('p', {class: 'muted', role: 'status'});
  async function saveAlerts(ev) {
    ev.preventDefault();
    webhook.setError('');
    try {
      const r = await api('PUT', '/settings/alerts', {alert_webhook_url: webhook.control.value});
      webhook.control.value = r.alert_webhook_url;
      alertsResult.textContent = r.alert_webhook_url ? 'Saved. Alerts are on.' : 'Saved. Alerts are off.';
      flash('Alert settings saved.');
    } catch (err) {
      webhook.setError(unavailable('Saving the webhook', err));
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
  const days = field('Purge runs older than (days)', h('input', {type: 'number', min: '1', step: '1', value: '30', name: 'older_than_days'}));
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
          h('div', {class: 'actions'}, h('button', {type: 'submit'}, 'Save webhook')), alertsResult)),
      section('Storage', 'storage-title', usageBox),
      section('Maintenance', 'maintenance-title',
        h('form', {onsubmit: purge, novalidate: true}, days.el,
          h('div', {class: 'field'}, h('label', {class: 'inline'}, purgeSuccess, ' Only successful runs')),
          h('div', {class: 'actions'}, h('button', {type: 'submit', class: 'danger'}, 'Purge now')), purgeResult),
        h('p', {class: 'muted'}, 'The daemon compacts the database on its own: once a week, and after a nightly ' +
          'purge that deletes 10,000 runs or more.')),
      section('Last start-up catch-up', 'catchup-title', catchupBox)));

  loadSettings();
  loadUsage();
  return () => { stopped = true; };
}
