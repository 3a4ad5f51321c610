// A job's health at a glance: its recent runs as bars along a time axis (height: the duration,
// colour: the status) and, beside them, the success rate and the median and 95th-percentile
// durations. Plain inline SVG drawn in a fixed coordinate box that scales to the width it gets;
// colours come from the stylesheet, so the dark scheme applies to it as to everything else.

import {h, svg} from './dom.js';
import {formatDuration} from './format.js';

const H = 200;
const PAD = {left: 56, right: 10, top: 10, bottom: 28};
// Statuses whose duration says something about the job itself.
const OUTCOMES = new Set(['success', 'failed', 'timed_out']);

const TICK = new Intl.DateTimeFormat(undefined, {month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit'});
const TICK_SECONDS = new Intl.DateTimeFormat(undefined, {hour: '2-digit', minute: '2-digit', second: '2-digit'});

function runTime(run) {
  return Date.parse(run.started_at || run.scheduled_at || run.created_at);
}

function runDuration(run, now) {
  if (typeof run.duration_ms === 'number') return run.duration_ms;
  if (run.status === 'running' && run.started_at) return Math.max(0, now - Date.parse(run.started_at));
  return 0;
}

// The value at fraction q (0..1) of sorted values, by nearest rank.
export function percentile(sorted, q) {
  if (!sorted.length) return null;
  const rank = Math.max(1, Math.ceil(q * sorted.length));
  return sorted[Math.min(rank, sorted.length) - 1];
}

// The figures shown beside the chart.
export function runStats(runs) {
  const finished = runs.filter((r) => OUTCOMES.has(r.status));
  const ok = finished.filter((r) => r.status === 'success').length;
  const durations = finished.map((r) => r.duration_ms).filter((d) => typeof d === 'number').sort((a, b) => a - b);
  return {
    finished: finished.length,
    successRate: finished.length ? ok / finished.length : null,
    median: percentile(durations, 0.5),
    p95: percentile(durations, 0.95),
  };
}

function label(run, now) {
  const when = new Date(runTime(run)).toLocaleString();
  const d = run.status === 'queued' ? 'not started' : formatDuration(runDuration(run, now));
  return `${run.status.replace('_', ' ')} · ${d} · ${when}`;
}

// The chart and its figures for runs (any order), as one element. width is the room it has in
// CSS pixels: the drawing is laid out for it, so its text keeps its size on a narrow screen.
export function runChart(runs, width = 640, now = Date.now()) {
  const W = Math.round(Math.min(900, Math.max(280, width)));
  const list = runs.filter((r) => !Number.isNaN(runTime(r))).sort((a, b) => runTime(a) - runTime(b));
  const stats = runStats(list);
  const x0 = PAD.left;
  const x1 = W - PAD.right;
  const y0 = H - PAD.bottom;
  const y1 = PAD.top;
  const plotW = x1 - x0;
  const barW = Math.max(2, Math.min(14, (plotW / Math.max(list.length, 1)) * 0.7));
  const tMin = list.length ? runTime(list[0]) : now;
  const tMax = list.length ? runTime(list[list.length - 1]) : now;
  const span = tMax - tMin;
  const maxD = Math.max(1, ...list.map((r) => runDuration(r, now)));
  const xOf = (t) => (span > 0 ? x0 + barW / 2 + ((t - tMin) / span) * (plotW - barW) : x0 + plotW / 2);
  const hOf = (d) => (d > 0 ? Math.max(2, (d / maxD) * (y0 - y1)) : 2);

  const grid = [0, 0.5, 1].map((f) => {
    const y = y0 - f * (y0 - y1);
    return [
      svg('line', {class: 'grid', x1: x0, x2: x1, y1: y, y2: y}),
      svg('text', {class: 'tick', x: x0 - 6, y: y + 4, 'text-anchor': 'end'}, formatDuration(Math.round(f * maxD))),
    ];
  });
  const fmt = span < 86400000 ? TICK_SECONDS : TICK;
  // Ends and middle of the time axis, each label once: runs close together share one.
  const times = span > 0 ? [tMin, tMin + span / 2, tMax] : list.length ? [tMin] : [];
  const anchors = times.length === 1 ? ['middle'] : ['start', 'middle', 'end'];
  const ticks = times.map((t, i) => [t, anchors[i], fmt.format(new Date(t))])
    .filter(([, , text], i, all) => i === 0 || text !== all[i - 1][2])
    .map(([t, anchor, text]) => svg('text', {class: 'tick', x: xOf(t), y: H - 8, 'text-anchor': anchor}, text));
  const bars = list.map((r) => {
    const hgt = hOf(runDuration(r, now));
    return svg('rect', {
      class: `run-bar s-${r.status}`, 'data-run-id': r.id,
      x: (xOf(runTime(r)) - barW / 2).toFixed(1), y: (y0 - hgt).toFixed(1),
      width: barW.toFixed(1), height: hgt.toFixed(1), rx: Math.min(2, barW / 3).toFixed(1),
    }, svg('title', {}, label(r, now)));
  });
  const summary = list.length
    ? `Durations of the last ${list.length} runs, from ${formatDuration(0)} to ${formatDuration(maxD)}.`
    : 'No runs yet.';
  const chart = svg('svg', {class: 'run-chart', viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': summary},
  grid, svg('line', {class: 'axis', x1: x0, x2: x1, y1: y0, y2: y0}), bars, ticks);

  const pct = stats.successRate === null ? '—' : `${Math.round(stats.successRate * 1000) / 10} %`;
  const figures = h('dl', {class: 'figures chart-figures'},
    h('dt', {}, 'Success rate'), h('dd', {}, pct,
      stats.finished ? h('span', {class: 'muted'}, ` of ${stats.finished} finished`) : null),
    h('dt', {}, 'Median duration'), h('dd', {}, stats.median === null ? '—' : formatDuration(stats.median)),
    h('dt', {}, '95th percentile'), h('dd', {}, stats.p95 === null ? '—' : formatDuration(stats.p95)));
  const present = [...new Set(list.map((r) => r.status))];
  const legend = h('ul', {class: 'legend', 'aria-label': 'Colours'},
    present.map((st) => h('li', {}, h('span', {class: `swatch s-${st}`}), st.replace('_', ' '))));
  return h('div', {class: 'chart-box'}, h('div', {class: 'chart-plot'}, chart, legend), figures);
}
