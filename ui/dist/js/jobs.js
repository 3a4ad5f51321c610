// The jobs table: the jobs with their schedule, next run, last run and state, and the actions on
// them, a page at a time, found by name through the search box and by state through the filter.
// It refreshes every few seconds with the tag of the page it holds, so an unchanged page costs
// the daemon nothing, and a changed one updates only the rows that changed, in place (keyed by
// job id): scroll position, keyboard focus and anything being typed survive a refresh.

import {api, apiIfChanged, query} from './api.js';
import {h, fill, setText, confirmAction, flash} from './dom.js';
import {describeError} from './messages.js';
import {formatDuration, formatLocal, formatRelative} from './format.js';

const REFRESH_MS = 3000;
const PAGE_SIZE = 50;
// How long typing in the search box pauses before the list is asked for again.
const SEARCH_PAUSE_MS = 200;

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
  const runBtn = h('button', {type: 'button', onclick: () => actions.runNow(row.job)}, 'Run now');
  const cancelBtn = h('button', {type: 'button', class: 'secondary', onclick: () => actions.cancel(row.job)},
    'Cancel running');
  const editLink = h('a', {class: 'button secondary', href: `#/jobs/${encodeURIComponent(job.id)}/edit`}, 'Edit');
  const deleteBtn = h('button', {type: 'button', class: 'danger', onclick: () => actions.remove(row.job)}, 'Delete');
  const row = {
    job,
    json: '',
    tr: h('tr', {'data-job-id': job.id},
      h('td', {'data-label': 'Name'}, h('div', {}, cells.name, h('br'), cells.type)),
      h('td', {'data-label': 'Schedule'}, h('div', {}, cells.schedule, h('br'), cells.zone)),
      h('td', {'data-label': 'Next run'}, h('div', {}, cells.next, h('br'), cells.nextRel)),
      h('td', {'data-label': 'Last run'}, h('div', {}, cells.lastStatus, ' ', cells.lastText)),
      h('td', {'data-label': 'State'}, cells.state),
      h('td', {'data-label': 'Actions', class: 'actions'}, runBtn, cancelBtn, pauseBtn, editLink, deleteBtn)),
    // Rewrites the row from the job; a job that did not change since the last call costs only
    // its relative times, which move with the clock.
    update(j) {
      row.job = j;
      const json = JSON.stringify(j);
      if (json === row.json) {
        row.relative();
        return;
      }
      row.json = json;
      // Each control names its job, so a screen reader's list of buttons tells the rows apart.
      runBtn.setAttribute('aria-label', `Run now: ${j.name}`);
      cancelBtn.setAttribute('aria-label', `Cancel running: ${j.name}`);
      pauseBtn.setAttribute('aria-label', `${j.enabled ? 'Pause' : 'Resume'}: ${j.name}`);
      editLink.setAttribute('aria-label', `Edit: ${j.name}`);
      deleteBtn.setAttribute('aria-label', `Delete: ${j.name}`);
      cancelBtn.hidden = !(j.last_run && j.last_run.status === 'running');
      setText(cells.name, j.name);
      setText(cells.type, j.type === 'http' ? 'HTTP request' : 'Shell command');
      setText(cells.schedule, j.schedule);
      setText(cells.zone, j.timezone);
      setText(cells.next, j.next_run_at ? formatLocal(j.next_run_at) : '—');
      const status = j.last_run ? j.last_run.status : '';
      if (cells.lastStatus.dataset.status !== status) {
        cells.lastStatus.dataset.status = status;
        fill(cells.lastStatus, status ? statusBadge(status) : null);
      }
      row.relative();
      setText(cells.state, j.enabled ? 'Active' : 'Paused');
      cells.state.className = j.enabled ? 'state on' : 'state off';
      setText(pauseBtn, j.enabled ? 'Pause' : 'Resume');
    },
    relative() {
      const j = row.job;
      setText(cells.nextRel, j.next_run_at ? formatRelative(j.next_run_at) : (j.enabled ? '' : 'paused'));
      setText(cells.lastText, lastRunText(j.last_run));
    },
  };
  row.update(job);
  return row;
}

export function jobsView(main) {
  const tbody = h('tbody');
  const empty = h('p', {class: 'empty', hidden: true}, 'No jobs yet. ',
    h('a', {href: '#/jobs/new'}, 'Create the first one'), '.');
  const noMatch = h('p', {class: 'empty', hidden: true}, 'No job matches.');
  const error = h('p', {class: 'error', role: 'alert', hidden: true});
  const search = h('input', {type: 'search', id: 'jobs-search', autocomplete: 'off', spellcheck: 'false'});
  const stateFilter = h('select', {id: 'jobs-state'},
    h('option', {value: ''}, 'All'),
    h('option', {value: 'active'}, 'Active'),
    h('option', {value: 'paused'}, 'Paused'));
  const pageInfo = h('span', {class: 'muted', 'aria-live': 'polite'});
  const prevBtn = h('button', {type: 'button', class: 'secondary', onclick: () => turn(-1)}, 'Previous page');
  const nextBtn = h('button', {type: 'button', class: 'secondary', onclick: () => turn(1)}, 'Next page');
  const rows = new Map();
  let stopped = false;
  let timer = null;
  let offset = 0;
  let total = 0;
  // The tag of the page shown and the query it answers; a new query starts without a tag.
  let etag = '';
  let shownQuery = '';
  // Refreshes never overlap: one asked for while another runs follows it.
  let running = null;
  let again = false;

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

  function currentQuery() {
    return query({q: search.value.trim(), state: stateFilter.value, limit: PAGE_SIZE, offset});
  }

  function render(data) {
    total = data.total;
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
    const filtered = search.value.trim() !== '' || stateFilter.value !== '';
    empty.hidden = total > 0 || filtered;
    noMatch.hidden = total > 0 || !filtered;
    setText(pageInfo, total === 0 ? '' : `${offset + 1}–${offset + data.jobs.length} of ${total}`);
    prevBtn.disabled = offset === 0;
    nextBtn.disabled = offset + PAGE_SIZE >= total;
  }

  async function fetchPage() {
    // A page emptied by deletions falls back to the last page that has jobs.
    for (;;) {
      const q = currentQuery();
      if (q !== shownQuery) etag = '';
      const res = await apiIfChanged(`/jobs${q}`, etag);
      if (stopped) return;
      if (res.notModified) {
        for (const row of rows.values()) row.relative();
        return;
      }
      if (res.data.jobs.length === 0 && offset > 0 && res.data.total > 0) {
        offset = Math.max(0, Math.floor((res.data.total - 1) / PAGE_SIZE) * PAGE_SIZE);
        continue;
      }
      etag = res.etag;
      shownQuery = q;
      render(res.data);
      return;
    }
  }

  async function refresh() {
    if (stopped) return;
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        try {
          await fetchPage();
          setText(error, '');
          error.hidden = true;
        } catch (err) {
          // Set only when it changes, so a screen reader announces a failure once.
          setText(error, `Could not load the jobs. ${describeError(err).text}`);
          error.hidden = false;
        }
      } while (again && !stopped);
    })();
    try {
      await running;
    } finally {
      running = null;
    }
  }

  function turn(step) {
    offset = Math.max(0, offset + step * PAGE_SIZE);
    refresh();
  }

  let searchTimer = null;
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      offset = 0;
      refresh();
    }, SEARCH_PAUSE_MS);
  });
  stateFilter.addEventListener('change', () => {
    offset = 0;
    refresh();
  });

  async function loop() {
    await refresh();
    if (!stopped) timer = setTimeout(loop, REFRESH_MS);
  }

  fill(main,
    h('div', {class: 'view-head'},
      h('h1', {}, 'Jobs'),
      h('a', {class: 'button', href: '#/jobs/new'}, 'New job')),
    h('div', {class: 'jobs-filter', role: 'search'},
      h('label', {for: 'jobs-search'}, 'Search by name'), search,
      h('label', {for: 'jobs-state'}, 'State'), stateFilter),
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
    empty,
    noMatch,
    h('nav', {class: 'jobs-pages', 'aria-label': 'Job pages'}, prevBtn, pageInfo, nextBtn));
  loop();
  return () => {
    stopped = true;
    clearTimeout(timer);
    clearTimeout(searchTimer);
  };
}
