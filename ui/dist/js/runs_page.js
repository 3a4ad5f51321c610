// Every job's runs in one place, newest first: what ran, what failed and what is running now,
// filtered by status and job. The filter lives in the address
// (#/runs?status=failed,timed_out&job=job_…), so a filtered list can be bookmarked. The newest page refreshes in place; older pages load on demand.
// Each run links to its job and to its output.

import {api, query} from './api.js';
import {h, fill, setText, flash} from './dom.js';
import {describeError} from './messages.js';
import {formatDuration, formatLocal, formatRelative} from './format.js';
import {statusBadge} from './jobs.js';
import {insertNewestFirst, showAlert} from './runs.js';

const PAGE = 50;
const REFRESH_MS = 3000;
const STATUSES = [
  ['failed', 'Failed'],
  ['timed_out', 'Timed out'],
  ['running', 'Running'],
  ['queued', 'Queued'],
  ['success', 'Succeeded'],
  ['cancelled', 'Cancelled'],
  ['skipped_overlap', 'Skipped'],
];

// The statuses named by the address's query ("status=failed,timed_out"), known ones only.
export function statusesFrom(search) {
  const known = new Set(STATUSES.map(([s]) => s));
  const out = [];
  for (const part of (new URLSearchParams(search || '').get('status') || '').split(',')) {
    if (known.has(part) && !out.includes(part)) out.push(part);
  }
  return out;
}

function makeRow(run, jobName) {
  const c = {
    status: h('td', {'data-label': 'Status'}),
    job: h('td', {'data-label': 'Job', class: 'job-name'}),
    started: h('td', {'data-label': 'Started'}),
    duration: h('td', {'data-label': 'Duration'}),
    exit: h('td', {'data-label': 'Exit code'}),
    error: h('td', {'data-label': 'Error', class: 'mono'}),
  };
  const jobLink = h('a', {href: `#/jobs/${encodeURIComponent(run.job_id)}/runs`});
  const outputLink = h('a', {href: `#/runs/${encodeURIComponent(run.id)}/output`}, 'Output');
  const row = {
    run,
    tr: h('tr', {'data-run-id': run.id}, c.status, c.job, c.started, c.duration, c.exit, c.error,
      h('td', {'data-label': 'Output'}, outputLink)),
    update(r, name) {
      row.run = r;
      if (c.status.dataset.status !== r.status) {
        c.status.dataset.status = r.status;
        fill(c.status, statusBadge(r.status));
      }
      setText(jobLink, name || r.job_id);
      if (!jobLink.isConnected) c.job.append(jobLink);
      const when = r.started_at || r.scheduled_at;
      setText(c.started, `${formatLocal(when)} (${formatRelative(when)})`);
      setText(c.duration, typeof r.duration_ms === 'number' ? formatDuration(r.duration_ms) : '—');
      setText(c.exit, r.exit_code !== undefined && r.exit_code !== null ? r.exit_code : '—');
      setText(c.error, r.error_msg || '');
      const label = `Output of the ${r.status.replace('_', ' ')} run of ${name || r.job_id}, ` +
        `started ${formatLocal(when)}`;
      if (outputLink.getAttribute('aria-label') !== label) outputLink.setAttribute('aria-label', label);
    },
  };
  row.update(run, jobName);
  return row;
}

export function allRunsView(main, {search}) {
  const chosen = new Set(statusesFrom(search));
  const jobID = new URLSearchParams(search || '').get('job') || '';
  const jobSelect = h('select', {id: 'runs-job', name: 'job', onchange: applyFilter},
    h('option', {value: ''}, 'All jobs'), jobID ? h('option', {value: jobID, selected: true}, jobID) : null);
  const tbody = h('tbody');
  const rows = new Map();
  const names = new Map();
  const empty = h('p', {class: 'empty', hidden: true});
  const error = h('p', {class: 'error', role: 'alert', hidden: true});
  const more = h('button', {type: 'button', class: 'secondary', hidden: true, onclick: loadOlder}, 'Load older runs');
  let stopped = false;
  let timer = null;
  let oldestLoaded = null;
  let reachedEnd = false;

  const boxes = STATUSES.map(([status, label]) => {
    const box = h('input', {type: 'checkbox', name: 'status', value: status, checked: chosen.has(status),
      onchange: applyFilter});
    return h('label', {class: 'inline'}, box, ` ${label}`);
  });
  const filter = h('fieldset', {class: 'filter'}, h('legend', {}, 'Show runs that are'), boxes,
    h('label', {class: 'inline', for: 'runs-job'}, 'Job', jobSelect),
    h('button', {type: 'button', class: 'secondary', onclick: clearFilter}, 'Show all'));

  function applyFilter() {
    const list = [...main.querySelectorAll('input[name="status"]:checked')].map((b) => b.value);
    const q = new URLSearchParams();
    if (list.length) q.set('status', list.join(','));
    if (jobSelect.value) q.set('job', jobSelect.value);
    // The address carries the filter; the route change redraws the list.
    const text = q.toString().replace(/%2C/g, ',');
    location.hash = text ? `#/runs?${text}` : '#/runs';
  }

  function clearFilter() {
    location.hash = '#/runs';
  }

  function params(extra) {
    return query({status: [...chosen].join(','), job_id: jobID, limit: PAGE, ...extra});
  }

  async function loadNames() {
    try {
      const data = await api('GET', '/jobs');
      for (const j of data.jobs || []) names.set(j.id, j.name);
      for (const row of rows.values()) row.update(row.run, names.get(row.run.job_id));
      const options = [...names].sort((a, b) => a[1].localeCompare(b[1]))
        .map(([id, name]) => h('option', {value: id, selected: id === jobID}, name));
      if (jobID && !names.has(jobID)) options.unshift(h('option', {value: jobID, selected: true}, jobID));
      fill(jobSelect, h('option', {value: ''}, 'All jobs'), options);
      if (jobID && names.has(jobID)) setText(title, `${title.textContent} of ${names.get(jobID)}`);
    } catch {
      // The job ids stand in for the names.
    }
  }

  function merge(list) {
    for (const run of list) {
      const known = rows.get(run.id);
      if (known) {
        known.update(run, names.get(run.job_id));
        continue;
      }
      const fresh = makeRow(run, names.get(run.job_id));
      rows.set(run.id, fresh);
      insertNewestFirst(tbody, rows, fresh);
      if (!oldestLoaded || run.created_at < oldestLoaded) oldestLoaded = run.created_at;
    }
    empty.hidden = rows.size > 0;
  }

  async function refresh() {
    try {
      const data = await api('GET', `/runs${params()}`);
      if (stopped) return;
      showAlert(error, '');
      if (oldestLoaded === null && data.runs.length < PAGE) reachedEnd = true;
      if (chosen.size || jobID) {
        // Runs that no longer match (a running run that has ended) go.
        const fresh = new Set(data.runs.map((r) => r.id));
        const full = data.runs.length >= PAGE;
        const bound = full ? data.runs[data.runs.length - 1].created_at : '';
        for (const [id, row] of rows) {
          if (!fresh.has(id) && row.run.created_at >= bound) {
            row.tr.remove();
            rows.delete(id);
          }
        }
      }
      merge(data.runs);
      more.hidden = reachedEnd;
    } catch (err) {
      if (!stopped) showAlert(error, `Could not load the runs. ${describeError(err).text}`);
    }
  }

  async function loadOlder() {
    if (!oldestLoaded) return;
    try {
      const data = await api('GET', `/runs${params({before: oldestLoaded})}`);
      if (data.runs.length < PAGE) reachedEnd = true;
      merge(data.runs);
      more.hidden = reachedEnd;
    } catch (err) {
      flash(`Could not load older runs: ${describeError(err).text}`, 'bad');
    }
  }

  async function loop() {
    await refresh();
    if (!stopped) timer = setTimeout(loop, REFRESH_MS);
  }

  const shown = [...chosen].map((s) => STATUSES.find(([k]) => k === s)[1].toLowerCase());
  empty.textContent = shown.length ? `No ${shown.join(' or ')} runs.` : 'No runs yet.';
  const title = h('h1', {}, shown.length ? `Runs: ${shown.join(', ')}` : 'Runs');
  fill(main,
    h('div', {class: 'view-head'}, title),
    filter,
    error,
    h('div', {class: 'table-wrap'},
      h('table', {class: 'runs all-runs'},
        h('thead', {}, h('tr', {}, ['Status', 'Job', 'Started', 'Duration', 'Exit code', 'Error', 'Output']
          .map((t) => h('th', {scope: 'col'}, t)))),
        tbody)),
    empty, more);

  loadNames().then(loop);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
