// The page's frame: hash routes to views, the health line in the header, and the refresh timers
// of the view on screen. A view is a function (main, params) that fills main and returns a
// function that stops its timers when the route changes.

import {api} from './api.js';
import {h, fill} from './dom.js';
import {formatUptime} from './format.js';
import {jobsView} from './jobs.js';
import {jobFormView} from './job_form.js';
import {runsView} from './runs.js';
import {allRunsView} from './runs_page.js';
import {outputView} from './output.js';
import {settingsView} from './settings.js';

const HEALTH_EVERY_MS = 5000;
// A health check the daemon has not answered by then counts as unreachable.
const HEALTH_TIMEOUT_MS = 4000;

const ROUTES = [
  [/^#\/jobs\/new$/, (m) => [jobFormView, {}], 'new'],
  [/^#\/jobs\/([^/]+)\/edit$/, (m) => [jobFormView, {id: decodeURIComponent(m[1])}], 'jobs'],
  [/^#\/jobs\/([^/]+)\/runs$/, (m) => [runsView, {id: decodeURIComponent(m[1])}], 'jobs'],
  [/^#\/runs\/([^/?]+)\/output$/, (m) => [outputView, {id: decodeURIComponent(m[1])}], 'runs'],
  [/^#\/runs(?:\?(.*))?$/, (m) => [allRunsView, {search: m[1] || ''}], 'runs'],
  [/^#\/settings$/, () => [settingsView, {}], 'settings'],
  [/^#\/jobs$/, () => [jobsView, {}], 'jobs'],
];

let stopView = null;

function notFoundView(main) {
  fill(main,
    h('div', {class: 'view-head'}, h('h1', {}, 'Page not found')),
    h('p', {class: 'notice'}, 'There is nothing at this address. ', h('a', {href: '#/jobs'}, 'Go to the jobs'), '.'));
}

// The view for hash: [view, params, nav], or the not-found view for an address that names no view
// or cannot be read (a "%" that starts no escape).
function resolve(hash) {
  for (const [re, make, nav] of ROUTES) {
    const m = re.exec(hash);
    if (!m) continue;
    try {
      return [...make(m), nav];
    } catch (err) {
      if (err instanceof URIError) break;
      throw err;
    }
  }
  return [notFoundView, {}, ''];
}

function route() {
  if (!location.hash || location.hash === '#' || location.hash === '#/') {
    location.replace('#/jobs');
    return;
  }
  const [view, params, nav] = resolve(location.hash);
  for (const a of document.querySelectorAll('nav a')) {
    if (a.dataset.nav === nav) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  if (stopView) stopView();
  const main = document.getElementById('main');
  main.replaceChildren();
  stopView = view(main, params) || null;
  // Move focus to the new view's heading so keyboard and screen-reader users land on it.
  const heading = main.querySelector('h1');
  if (heading && document.activeElement && document.activeElement !== document.body) {
    heading.setAttribute('tabindex', '-1');
    heading.focus({preventScroll: true});
  }
}

function state(label, value, ok) {
  return h('li', {class: ok ? 'ok' : 'bad'}, h('span', {class: 'k'}, label), ' ', value);
}

async function refreshHealth() {
  const list = document.getElementById('health');
  let hl;
  try {
    hl = await api('GET', '/health', undefined, {timeoutMs: HEALTH_TIMEOUT_MS});
  } catch (err) {
    if (err.status === 503 && err.text) {
      try { hl = JSON.parse(err.text); } catch { hl = null; }
    }
    if (!hl) {
      if (list.textContent !== 'Daemon unreachable') fill(list, h('li', {class: 'bad'}, 'Daemon unreachable'));
      return;
    }
  }
  const items = [
    state('Database', hl.db && hl.db.status === 'ok' ? 'ok' : 'down', hl.db && hl.db.status === 'ok'),
    state('Scheduler', hl.scheduler && hl.scheduler.running
      ? `running, ${hl.scheduler.registered_jobs} scheduled` : 'stopped', hl.scheduler && hl.scheduler.running),
  ];
  if (hl.runner) items.push(state('Runner', hl.runner.running ? 'running' : 'stopped', hl.runner.running));
  if (hl.maintenance) {
    items.push(state('Maintenance', hl.maintenance.running ? 'running' : 'stopped', hl.maintenance.running));
  }
  items.push(h('li', {class: 'meta'}, `${hl.version} · up ${formatUptime(hl.uptime_sec)}`));
  fill(list, items);
}

// One check at a time: the next is planned only once the last has ended (answered, failed or
// timed out), so checks never pile up behind a stalled daemon nor finish out of order.
async function healthLoop() {
  try {
    await refreshHealth();
  } finally {
    setTimeout(healthLoop, HEALTH_EVERY_MS);
  }
}

window.addEventListener('hashchange', route);
route();
healthLoop();
