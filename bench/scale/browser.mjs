// The jobs page in Chromium against a running daemon that holds many jobs: how long after
// navigation the newest job is visible, the longest main-thread task while the page refreshes
// four times, and the script heap afterwards. Prints "<visible ms> <longest task ms> <heap MB>".
// Run from tests/ui, whose node_modules hold playwright-core.
// Usage: node bench/scale/browser.mjs <base URL>
import {createRequire} from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.cwd(), 'package.json'));
const {chromium} = require('playwright-core');

const base = process.argv[2];
const newest = await (await fetch(`${base}/api/jobs?limit=1`)).json();
const name = newest.jobs[0].name;

const browser = await chromium.launch({
  executablePath: process.env.LURVIK_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-dev-shm-usage'],
});
try {
  const page = await browser.newPage({viewport: {width: 1280, height: 860}});
  // Long tasks are collected from the start, before any script of the page runs.
  await page.addInitScript(() => {
    window.longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longest = Math.max(window.longest, e.duration);
    }).observe({type: 'longtask', buffered: true});
  });
  const t0 = Date.now();
  await page.goto(`${base}/#/jobs`);
  await page.locator('tbody tr').filter({has: page.getByRole('link', {name, exact: true})}).waitFor();
  const visible = Date.now() - t0;
  // The first render is over; what counts from here is the refreshes.
  await page.evaluate(() => { window.longest = 0; });
  let refreshes = 0;
  page.on('response', (res) => {
    if (new URL(res.url()).pathname === '/api/jobs') refreshes += 1;
  });
  // A change between refreshes, so that at least one of them brings a new page.
  await fetch(`${base}/api/jobs/${newest.jobs[0].id}/pause`, {method: 'POST'});
  const deadline = Date.now() + 30000;
  while (refreshes < 4 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  await fetch(`${base}/api/jobs/${newest.jobs[0].id}/resume`, {method: 'POST'});
  const longest = await page.evaluate(() => window.longest);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const {usedSize} = await cdp.send('Runtime.getHeapUsage');
  console.log(`${visible} ${longest.toFixed(0)} ${(usedSize / 1048576).toFixed(1)}`);
} finally {
  await browser.close();
}
