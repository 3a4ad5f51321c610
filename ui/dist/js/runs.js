// A job's page: a chart of its last runs, then its runs newest first, loaded a page at a time;
// the newest page refreshes in place every few seconds (and redraws the chart). A run's output
// opens in the output viewer, which follows a running run. A purge keeps the job's N most recent
// runs.

import {api, query} from './api.js';
import {h, fill, field, setText, confirmAction, flash} from './dom.js';
import {describeError} from './messages.js';
import {formatDuration, formatLocal} from './format.js';
import {statusBadge} from './jobs.js';
import {outputViewer} from './output.js';
import {runChart} from './chart.js';

// The chart shows the newest page, so a page is the chart's 100 runs.
const PAGE = 100;
const REFRESH_MS = 3000;

// Shows text in an alert region only when it changes, so a screen reader announces a failure once
// and not at every refresh that fails the same way.
export function showAlert(el, text) {
  setText(el, text);
  el.hidden = !text;
}

function makeRow(run, openOutput) {
  const c = {
    status: h('td', {'data-label': 'Status'}),
    scheduled: h('td', {'data-label': 'Scheduled'}),
    started: h('td', {'data-label': 'Started'}),
    finished: h('td', {'data-label': 'Finished'}),
    duration: h('td', {'data-label': 'Duration'}),
    exit: h('td', {'data-label': 'Exit code'}),
    attempt: h('td', {'data-label': 'Attempt'}),
    error: h('td', {'data-label': 'Error', class: 'mono'}),
  };
  const row = {
    run,
    tr: h('tr', {'data-run-id': run.id}, c.status, c.scheduled, c.started, c.finished, c.duration,
      c.exit, c.attempt, c.error,
      h('td', {'data-label': 'Output'},
        h('button', {type: 'button', class: 'secondary', onclick: () => openOutput(row.run),
          'aria-label': `Output of run ${run.id}, scheduled ${formatLocal(run.scheduled_at)}`}, 'Output'))),
    update(r) {
      row.run = r;
      if (c.status.dataset.status !== r.status) {
        c.status.dataset.status = r.status;
        fill(c.status, statusBadge(r.status));
      }
      setText(c.scheduled, formatLocal(r.scheduled_at));
      setText(c.started, r.started_at ? formatLocal(r.started_at) : '—');
      setText(c.finished, r.finished_at ? formatLocal(r.finished_at) : '—');
      setText(c.duration, r.duration_ms !== undefined && r.duration_ms !== null ? formatDuration(r.duration_ms) : '—');
      setText(c.exit, r.exit_code !== undefined && r.exit_code !== null ? r.exit_code : '—');
      setText(c.attempt, r.attempt);
      setText(c.error, r.error_msg || '');
    },
  };
  row.update(run);
  return row;
}

// Puts a new run's row among the rows of tbody (kept by run id in rows, newest created first)
// before the first older one.
export function insertNewestFirst(tbody, rows, fresh) {
  let before = null;
  for (const tr of tbody.children) {
    const other = rows.get(tr.dataset.runId);
    if (other && other.run.created_at < fresh.run.created_at) {
      before = tr;
      break;
    }
  }
  tbody.insertBefore(fresh.tr, before);
}

export function runsView(main, {id}) {
  const path = `/jobs/${encodeURIComponent(id)}`;
  const title = h('h1', {}, 'Runs');
  const tbody = h('tbody');
  const rows = new Map();
  const empty = h('p', {class: 'empty', hidden: true}, 'No runs yet.');
  const error = h('p', {class: 'error', role: 'alert', hidden: true});
  const more = h('button', {type: 'button', class: 'secondary', hidden: true, onclick: loadOlder}, 'Load older runs');
  const chartBox = h('section', {class: 'card chart-card', 'aria-labelledby': 'chart-title'},
    h('h2', {id: 'chart-title'}, 'Recent runs'), h('p', {class: 'muted'}, 'Loading…'));
  const outputTitle = h('h2', {id: 'output-title'}, 'Output');
  const outputMeta = h('p', {class: 'muted'});
  const outputPage = h('a', {href: '#/runs'}, 'Open on its own page');
  const viewer = outputViewer();
  const outputBox = h('section', {class: 'output-box', hidden: true, 'aria-labelledby': 'output-title'},
    h('div', {class: 'view-head'}, outputTitle,
      h('div', {class: 'actions'}, outputPage,
        h('button', {type: 'button', class: 'secondary', onclick: () => { viewer.stop(); outputBox.hidden = true; }},
          'Close output'))),
    outputMeta, viewer.el);
  let stopped = false;
  let timer = null;
  let oldestLoaded = null;
  let reachedEnd = false;

  function openOutput(run) {
    outputBox.hidden = false;
    outputTitle.textContent = `Output of run ${run.id}`;
    outputMeta.textContent = `Scheduled ${formatLocal(run.scheduled_at)}`;
    outputPage.href = `#/runs/${encodeURIComponent(run.id)}/output`;
    viewer.show(run.id, `Output of run ${run.id}`);
    outputBox.scrollIntoView({block: 'nearest'});
    viewer.el.querySelector('pre').focus({preventScroll: true});
  }

  function drawChart(list) {
    const width = chartBox.clientWidth || main.clientWidth || 640;
    const heading = list.length > 1 ? `Last ${list.length} runs` : list.length ? 'Last run' : 'Recent runs';
    fill(chartBox, h('h2', {id: 'chart-title'}, heading), runChart(list, Math.min(width - 34, 760)));
  }

  // Puts runs into the table: updates known rows, inserts new ones in created_at order.
  function merge(list) {
    for (const run of list) {
      const row = rows.get(run.id);
      if (row) {
        row.update(run);
        continue;
      }
      const fresh = makeRow(run, openOutput);
      rows.set(run.id, fresh);
      insertNewestFirst(tbody, rows, fresh);
      if (!oldestLoaded || run.created_at < oldestLoaded) oldestLoaded = run.created_at;
    }
    empty.hidden = rows.size > 0;
  }

  async function refresh() {
    try {
      const data = await api('GET', `${path}/runs${query({limit: PAGE})}`);
      if (stopped) return;
      showAlert(error, '');
      if (oldestLoaded === null && data.runs.length < PAGE) reachedEnd = true;
      merge(data.runs);
      drawChart(data.runs);
      more.hidden = reachedEnd;
    } catch (err) {
      if (stopped) return;
      showAlert(error, `Could not load the runs. ${describeError(err).text}`);
    }
  }

  async function loadOlder() {
    if (!oldestLoaded) return;
    try {
      const data = await api('GET', `${path}/runs${query({limit: PAGE, before: oldestLoaded})}`);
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

  const keep = field('Keep the most recent', h('input', {type: 'number', min: '0', step: '1', value: '10', name: 'keep_recent'}));
  const successOnly = h('input', {type: 'checkbox', id: 'purge-success-only'});
  async function purge(ev) {
    ev.preventDefault();
    keep.setError('');
    const n = Number(keep.control.value.trim());
    if (!Number.isInteger(n)) {
      keep.setError('Enter a whole number.');
      return;
    }
    const ok = await confirmAction('Purge run history?',
      `All but the ${n} most recent ${successOnly.checked ? 'successful ' : ''}runs of this job will be deleted.`,
      'Purge runs');
    if (!ok) return;
    try {
      const r = await api('POST', `${path}/runs/purge`, {keep_recent: n, success_only: successOnly.checked});
      flash(`Deleted ${r.deleted_runs} run(s) and ${r.deleted_output_files} output file(s).`);
      for (const row of rows.values()) row.tr.remove();
      rows.clear();
      oldestLoaded = null;
      reachedEnd = false;
      await refresh();
    } catch (err) {
      const d = describeError(err);
      if (d.field === 'keep_recent') keep.setError(d.text);
      else flash(d.text, 'bad');
    }
  }

  async function runNow() {
    try {
      await api('POST', `${path}/run`);
      flash('Run queued.');
      await refresh();
    } catch (err) {
      flash(describeError(err).text, 'bad');
    }
  }

  fill(main,
    h('div', {class: 'view-head'}, title,
      h('div', {class: 'actions'},
        h('button', {type: 'button', onclick: runNow}, 'Run now'),
        h('a', {class: 'button secondary', href: `#${path}/edit`}, 'Edit'),
        h('a', {href: '#/jobs'}, 'Back to jobs'))),
    error,
    chartBox,
    h('div', {class: 'table-wrap'},
      h('table', {class: 'runs'},
        h('thead', {}, h('tr', {}, ['Status', 'Scheduled', 'Started', 'Finished', 'Duration', 'Exit code',
          'Attempt', 'Error', 'Output'].map((t) => h('th', {scope: 'col'}, t)))),
        tbody)),
    empty, more, outputBox,
    h('form', {class: 'purge inline-form', onsubmit: purge, 'aria-labelledby': 'purge-title'},
      h('h2', {id: 'purge-title'}, 'Purge history'),
      keep.el,
      h('label', {class: 'inline'}, successOnly, ' Only successful runs'),
      h('button', {type: 'submit', class: 'danger'}, 'Purge')));

  api('GET', path).then((job) => {
    if (!stopped) title.textContent = `Runs of ${job.name}`;
  }).catch((err) => {
    if (!stopped) showAlert(error, describeError(err).text);
  });
  loop();
  return () => {
    stopped = true;
    clearTimeout(timer);
    viewer.stop();
  };
}
