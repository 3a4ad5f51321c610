// The jobs table: every job with its schedule, next run, last run and state, and the actions on
// it. It refreshes every few seconds by updating the rows in place (keyed by job id), so scroll
// position, keyboard focus and anything being typed elsewhere on the page survive a refresh.

import {api} from './api.js';
import {h, fill, setText, confirmAction, flash} from './dom.js';
import {describeError} from './messages.js';
import {formatDuration, formatLocal, formatRelative} from './format.js';

const REFRESH_MS = 3000;

export function statusBadge(status) {
  return h('span', {class: `badge s-${status}`}, status.replace('_', ' '));
}

function lastRunText(run) {
  if (!run) return 'never run';
  const parts = [];
  if (run.duration_ms !== null && run.duration_ms !== undefined) parts.push(formatDuration(run.duration_ms));
  if (run.finished_at) parts.push(formatRelative(run.finished_at));
  return parts.join(' · ');
}

// One table row with stable cells and buttons; update() rewrites only what changed.
function makeRow(job, actions) {
  const cells = {
    name: h('a', {href: `#/jobs/${encodeURIComponent(job.id)}/runs`, class: 'job-name'}),
    type: h('span', {class: 'muted'}),
    schedule: h('code'),
    zone: h('span', {class: 'muted'}),
    next: h('span'),
    nextRel: h('span', {class: 'muted'}),
    lastStatus: h('span'),
    lastText: h('span', {class: 'muted'}),
    state: h('span', {class: 'state'}),
  };
  const pauseBtn = h('button', {type: 'button', class: 'secondary', onclick: () => actions.toggle(row.job)});
  const row = {
    job,
    tr: h('tr', {'data-job-id': job.id},
      h('td', {'data-label': 'Name'}, h('div', {}, cells.name, h('br'), cells.type)),
      h('td', {'data-label': 'Schedule'}, h('div', {}, cells.schedule, h('br'), cells.zone)),
      h('td', {'data-label': 'Next run'}, h('div', {}, cells.next, h('br'), cells.nextRel)),
      h('td', {'data-label': 'Last run'}, h('div', {}, cells.lastStatus, ' ', cells.lastText)),
      h('td', {'data-label': 'State'}, cells.state),
      h('td', {'data-label': 'Actions', class: 'actions'},
        h('button', {type: 'button', onclick: () => actions.runNow(row.job)}, 'Run now'),
        h('button', {type: 'button', class: 'secondary', onclick: () => actions.cancel(row.job)}, 'Cancel running'),
        pauseBtn,
        h('a', {class: 'button secondary', href: `#/jobs/${encodeURIComponent(job.id)}/edit`}, 'Edit'),
        h('button', {type: 'button', class: 'danger', onclick: () => actions.remove(row.job)}, 'Delete'))),
    update(j) {
      row.job = j;
      setText(cells.name, j.name);
      setText(cells.type, j.type === 'http' ? 'HTTP request' : 'Shell command');
      setText(cells.schedule, j.schedule);
      setText(cells.zone, j.timezone);
      setText(cells.next, j.next_run_at ? formatLocal(j.next_run_at) : '—');
      setText(cells.nextRel, j.next_run_at ? formatRelative(j.next_run_at) : (j.enabled ? '' : 'paused'));
      const status = j.last_run ? j.last_run.status : '';
      if (cells.lastStatus.dataset.status !== status) {
        cells.lastStatus.dataset.status = status;
        fill(cells.lastStatus, status ? statusBadge(status) : null);
      }
      setText(cells.lastText, lastRunText(j.last_run));
      setText(cells.state, j.enabled ? 'Active' : 'Paused');
      cells.state.className = j.enabled ? 'state on' : 'state off';
      setText(pauseBtn, j.enabled ? 'Pause' : 'Resume');
    },
  };
  row.update(job);
  return row;
}

export function jobsView(main) {
  const tbody = h('tbody');
  const empty = h('p', {class: 'empty', hidden: true}, 'No jobs yet. ',
    h('a', {href: '#/jobs/new'}, 'Create the first one'), '.');
  const error = h('p', {class: 'error', role: 'alert', hidden: true});
  const rows = new Map();
  let stopped = false;
  let timer = null;

  async function act(label, fn) {
    try {
      await fn();
    } catch (err) {
      flash(`${label}: ${describeError(err).text}`, 'bad');
    }
    await refresh();
  }

  const actions = {
    runNow: (job) => act('Run now', async () => {
      await api('POST', `/jobs/${encodeURIComponent(job.id)}/run`);
      flash(`Run of "${job.name}" queued.`);
    }),
    cancel: (job) => act('Cancel', async () => {
      const r = await api('POST', `/jobs/${encodeURIComponent(job.id)}/cancel-running`);
      flash(r.cancelled_runs ? `Told ${r.cancelled_runs} run(s) of "${job.name}" to stop.`
        : `"${job.name}" has nothing running.`);
    }),
    toggle: (job) => act(job.enabled ? 'Pause' : 'Resume', async () => {
      await api('POST', `/jobs/${encodeURIComponent(job.id)}/${job.enabled ? 'pause' : 'resume'}`);
      flash(`"${job.name}" ${job.enabled ? 'paused' : 'resumed'}.`);
    }),
    remove: async (job) => {
      const ok = await confirmAction('Delete job?',
        `"${job.name}" and its whole run history will be deleted. This cannot be undone.`, 'Delete job');
      if (!ok) return;
      await act('Delete', async () => {
        await api('DELETE', `/jobs/${encodeURIComponent(job.id)}`);
        flash(`"${job.name}" deleted.`);
      });
    },
  };

  async function refresh() {
    if (stopped) return;
    let data;
    try {
      data = await api('GET', '/jobs');
      error.hidden = true;
    } catch (err) {
      error.textContent = `Could not load the jobs. ${describeError(err).text}`;
      error.hidden = false;
      return;
    }
    if (stopped) return;
    const seen = new Set();
    let previous = null;
    for (const job of data.jobs) {
      seen.add(job.id);
      let row = rows.get(job.id);
      if (!row) {
        row = makeRow(job, actions);
        rows.set(job.id, row);
      } else {
        row.update(job);
      }
      // Keep the API's order while moving as few rows as possible.
      const want = previous ? previous.nextSibling : tbody.firstChild;
      if (want !== row.tr) tbody.insertBefore(row.tr, want);
      previous = row.tr;
    }
    for (const [id, row] of rows) {
      if (!seen.has(id)) {
        row.tr.remove();
        rows.delete(id);
      }
    }
    empty.hidden = rows.size > 0;
  }

  async function loop() {
    await refresh();
    if (!stopped) timer = setTimeout(loop, REFRESH_MS);
  }

  fill(main,
    h('div', {class: 'view-head'},
      h('h1', {}, 'Jobs'),
      h('a', {class: 'button', href: '#/jobs/new'}, 'New job')),
    error,
    h('div', {class: 'table-wrap'},
      h('table', {class: 'jobs'},
        h('thead', {}, h('tr', {},
          h('th', {scope: 'col'}, 'Name'),
          h('th', {scope: 'col'}, 'Schedule'),
          h('th', {scope: 'col'}, 'Next run'),
          h('th', {scope: 'col'}, 'Last run'),
          h('th', {scope: 'col'}, 'State'),
          h('th', {scope: 'col'}, 'Actions'))),
        tbody)),
    empty);
  loop();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
