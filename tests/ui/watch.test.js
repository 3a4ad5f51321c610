// Watching runs in Chromium against the real daemon: a run's output followed while it prints,
// every job's runs filtered by status, a job's chart of its last runs, and the interface's
// smaller promises (a stored method kept, health checks that never pile up, an unreadable address,
// alerts announced once, names that say which row a button belongs to, refused handler strings,
// versioned script addresses). Screenshots of each page, light and dark, go to the build tree.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {promisify} from 'node:util';
import {start, until as untilFor} from './harness.js';

const WAIT_MS = 30000;
const until = (cond, what) => untilFor(cond, what, WAIT_MS);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
let h;
let scratch;

before(async () => {
  h = await start();
  scratch = await mkdtemp(path.join(os.tmpdir(), 'lurvik-watch-'));
});

after(async () => {
  if (h) await h.stop();
  if (scratch) await rm(scratch, {recursive: true, force: true});
});

async function createJob(body) {
  const res = await h.api('POST', '/jobs', {type: 'shell', timezone: 'UTC', schedule: '0 3 * * *', ...body});
  assert.equal(res.status, 201, JSON.stringify(res.body));
  return res.body;
}

async function runNow(jobID) {
  const res = await h.api('POST', `/jobs/${jobID}/run`);
  assert.equal(res.status, 202, JSON.stringify(res.body));
  return res.body.run_id;
}

async function runOf(runID) {
  return (await h.api('GET', `/runs/${runID}`)).body;
}

const ENDED = new Set(['success', 'failed', 'timed_out', 'cancelled', 'skipped_overlap']);

async function untilEnded(runIDs) {
  await until(async () => {
    for (const id of runIDs) if (!ENDED.has((await runOf(id)).status)) return false;
    return true;
  }, `runs ${runIDs.join(', ')} to end`);
}

function assertNoPageErrors(page) {
  assert.deepEqual(page.errors, []);
}

test('lists every job\'s runs and filters them by status', async () => {
  const a = await createJob({name: 'alpha fails', payload: {command: 'echo a; exit 2'}});
  const b = await createJob({name: 'beta fails', payload: {command: 'echo b; exit 5'}});
  const c = await createJob({name: 'gamma works', payload: {command: 'echo ok'}});
  const ids = [await runNow(a.id), await runNow(b.id), await runNow(c.id)];
  await untilEnded(ids);

  const page = await h.page();
  await page.goto('/#/jobs');
  await page.getByRole('navigation', {name: 'Main'}).getByRole('link', {name: 'Runs'}).click();
  await page.getByRole('heading', {level: 1, name: 'Runs'}).waitFor();
  const rowOf = (id) => page.locator(`tbody tr[data-run-id="${id}"]`);
  for (const id of ids) await rowOf(id).waitFor();
  await h.shot(page, 'runs-all');

  await page.getByRole('checkbox', {name: 'Failed'}).check();
  await page.getByRole('heading', {level: 1, name: 'Runs: failed'}).waitFor();
  assert.match(page.url(), /#\/runs\?status=failed$/);
  await until(async () => (await page.locator('tbody tr').count()) > 0 &&
    (await rowOf(ids[2]).count()) === 0, 'the filtered list');
  // The failed runs of both jobs, and nothing else (this is the daemon's first test).
  const shown = await page.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.runId));
  assert.deepEqual([...shown].sort(), [ids[0], ids[1]].sort());
  for (const badge of await page.locator('tbody tr .badge').allTextContents()) assert.equal(badge, 'failed');
  for (const name of ['alpha fails', 'beta fails']) {
    await rowOf(name === 'alpha fails' ? ids[0] : ids[1]).getByRole('link', {name, exact: true}).waitFor();
  }
  await h.shot(page, 'runs-failed');
  // Narrowed to one job, the list keeps only that job's failed run.
  await page.getByLabel('Job').selectOption({label: 'beta fails'});
  await page.getByRole('heading', {level: 1, name: 'Runs: failed of beta fails'}).waitFor();
  assert.match(page.url(), new RegExp(`#/runs\\?status=failed&job=${b.id}$`));
  await until(async () => (await rowOf(ids[0]).count()) === 0 && (await rowOf(ids[1]).count()) === 1,
    'the list of one job');
  await page.getByRole('checkbox', {name: 'Failed'}).waitFor();
  await page.goBack();
  await page.getByRole('heading', {level: 1, name: 'Runs: failed'}).waitFor();
  const dark = await h.page({width: 360, height: 780}, 'dark');
  await dark.goto('/#/runs?status=failed');
  await dark.locator(`tbody tr[data-run-id="${ids[0]}"]`).waitFor();
  const widths = await dark.evaluate(() => ({doc: document.documentElement.scrollWidth, view: window.innerWidth}));
  assert.ok(widths.doc <= widths.view, `page is ${widths.doc}px wide in a ${widths.view}px window`);
  await h.shot(dark, 'runs-failed-360-dark');

  // Each output link says whose run it opens, and opens it; the job link leads to the job.
  const link = page.getByRole('link', {name: /^Output of the failed run of alpha fails, started /});
  await link.click();
  await page.getByRole('heading', {level: 1, name: 'Output of alpha fails'}).waitFor();
  await until(async () => (await page.locator('pre.output').textContent()) === 'a\n', 'the output');
  await page.goBack();
  await rowOf(ids[1]).getByRole('link', {name: 'beta fails', exact: true}).click();
  await page.getByRole('heading', {level: 1, name: 'Runs of beta fails'}).waitFor();
  for (const p of [page, dark]) assertNoPageErrors(p);
});

test('follows a run\'s output while it prints, and ends with the file\'s text', async () => {
  // A line every 200 ms for 3 s; then the command waits for the test's word before it fails, so
  // the lines are seen while the run is still running, whatever the machine's speed.
  const go = path.join(scratch, 'go');
  const job = await createJob({name: 'ticker', payload: {
    command: `for i in $(seq 1 15); do echo "line $i"; sleep 0.2; done; ` +
      `while [ ! -f '${go}' ]; do sleep 0.05; done; echo done; exit 3`,
  }});
  const runID = await runNow(job.id);
  const light = await h.page();
  const dark = await h.page({width: 360, height: 780}, 'dark');
  for (const page of [light, dark]) await page.goto(`/#/runs/${runID}/output`);
  const viewer = light.locator('pre.output');

  await until(async () => /^line 1\n/.test(await viewer.textContent()), 'the first line');
  assert.equal((await runOf(runID)).status, 'running');
  await until(async () => (await viewer.textContent()).endsWith('line 15\n'), 'the fifteenth line');
  assert.equal((await runOf(runID)).status, 'running');
  await light.getByRole('status').filter({hasText: 'Following the run'}).waitFor();
  await light.getByRole('heading', {level: 1, name: 'Output of ticker'}).waitFor();
  await h.shot(light, 'output-live');
  await dark.locator('pre.output').filter({hasText: 'line 15'}).waitFor();
  await h.shot(dark, 'output-live-360-dark');

  await writeFile(go, '');
  await light.getByText('The run has ended.').waitFor({timeout: WAIT_MS});
  const run = await runOf(runID);
  assert.equal(run.status, 'failed');
  const file = await readFile(run.output_path, 'utf8');
  assert.ok(file.endsWith('line 15\ndone\n'));
  assert.equal(await viewer.textContent(), file);
  // The page's status line shows the run's end as well.
  await light.locator('.run-meta .badge').filter({hasText: 'failed'}).waitFor();
  const download = light.getByRole('link', {name: /Download the whole output/});
  assert.equal(await download.getAttribute('href'), `/api/runs/${runID}/output`);
  // The plain output request still answers the whole file, as it always did.
  const plain = await fetch(`${h.base}/api/runs/${runID}/output`);
  assert.equal(plain.headers.get('content-type'), 'text/plain; charset=utf-8');
  assert.equal(plain.headers.get('lurvik-next-offset'), null);
  assert.equal(await plain.text(), file);
  await dark.getByText('The run has ended.').waitFor({timeout: WAIT_MS});
  assert.equal(await dark.locator('pre.output').textContent(), file);
  for (const page of [light, dark]) assertNoPageErrors(page);
});

test('a follower of a successful run reads every byte, though the run\'s file goes at its end', async () => {
  // 3000 lines (14 KiB), then, on the test's word, 500 more and success: the file is removed and
  // only the last 8 KiB stay. A follower that kept up reads on from them without a seam.
  const go = path.join(scratch, 'go-success');
  const job = await createJob({name: 'succeeds', payload: {
    command: `seq 1 3000; while [ ! -f '${go}' ]; do sleep 0.05; done; seq 3001 3500`,
  }});
  const runID = await runNow(job.id);
  let offset = 0;
  let text = '';
  let ended = false;
  const poll = async () => {
    const res = await fetch(`${h.base}/api/runs/${runID}/output?offset=${offset}`);
    assert.equal(res.status, 200);
    const piece = await res.text();
    assert.equal(Number(res.headers.get('lurvik-next-offset')) - Buffer.byteLength(piece), offset, 'a seam');
    offset = Number(res.headers.get('lurvik-next-offset'));
    text += piece;
    ended = res.headers.get('lurvik-run-ended') === 'true' && piece === '';
  };
  await until(async () => { await poll(); return text.endsWith('\n3000\n'); }, 'the first 3000 lines');
  await writeFile(go, '');
  await until(async () => { await poll(); return ended; }, 'the run\'s end');
  const want = Array.from({length: 3500}, (_, i) => `${i + 1}\n`).join('');
  assert.equal(text, want);
  const run = await runOf(runID);
  assert.equal(run.status, 'success');
  assert.equal(run.output_path, undefined);
});

test('keeps following at the end unless the reader scrolled up', async () => {
  const go = path.join(scratch, 'go-scroll');
  const job = await createJob({name: 'chatty', overlap_policy: 'allow', payload: {
    command: `seq 1 300; while [ ! -f '${go}' ]; do echo tick; sleep 0.1; done; seq 301 400; exit 1`,
  }});
  const page = await h.page({width: 1000, height: 600});
  const runID = await runNow(job.id);
  await page.goto(`/#/runs/${runID}/output`);
  const pre = page.locator('pre.output');
  const atEnd = () => pre.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 24);
  await until(async () => (await pre.textContent()).includes('tick\ntick\n'), 'ticks');
  await until(atEnd, 'the viewer at the end');
  // The reader scrolls up: new lines keep coming, the place stays.
  await pre.evaluate((el) => { el.scrollTop = 0; });
  const ticks = (await pre.textContent()).split('tick').length;
  await until(async () => (await pre.textContent()).split('tick').length > ticks + 2, 'more ticks');
  assert.equal(await pre.evaluate((el) => el.scrollTop), 0);
  // Back at the end, it follows again to the last line.
  await pre.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await writeFile(go, '');
  await page.getByText('The run has ended.').waitFor({timeout: WAIT_MS});
  assert.ok((await pre.textContent()).endsWith('399\n400\n'));
  assert.equal(await atEnd(), true);
  assertNoPageErrors(page);
});

test('shows only the end of a long output, with a link to the whole', async () => {
  // 1.5 MiB of numbered lines; the viewer keeps the last mebibyte from a line start.
  const job = await createJob({name: 'long', payload: {command: 'seq 1 200000 | sed "s/$/ padding/"; exit 1'}});
  const runID = await runNow(job.id);
  await untilEnded([runID]);
  const page = await h.page();
  await page.goto(`/#/runs/${runID}/output`);
  await page.getByText('The run has ended.').waitFor({timeout: WAIT_MS});
  const text = await page.locator('pre.output').textContent();
  const whole = await (await fetch(`${h.base}/api/runs/${runID}/output`)).text();
  assert.ok(whole.length > 1.4 * 1024 * 1024);
  assert.ok(text.length <= 1024 * 1024, `${text.length} characters shown`);
  assert.ok(whole.endsWith(text), 'the shown text is the end of the output');
  assert.match(text, /^\d+ padding\n/);
  assert.ok(text.endsWith('200000 padding\n'));
  await page.getByText(/Showing the last 1\.00 MiB/).waitFor();
  assertNoPageErrors(page);
});

test('drops a slow answer about an earlier run instead of showing it under a later one', async () => {
  const counter = path.join(scratch, 'which');
  const job = await createJob({name: 'two outputs', payload: {
    command: `n=$(( $(cat '${counter}' 2>/dev/null || echo 0) + 1 )); echo $n > '${counter}'; echo "run $n"`,
  }});
  const first = await runNow(job.id);
  await untilEnded([first]);
  const second = await runNow(job.id);
  await untilEnded([second]);
  const page = await h.page();
  // The daemon is slow to answer about the first run: its answer is held until released.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route((url) => url.pathname === `/api/runs/${first}/output`, async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(`/#/jobs/${job.id}/runs`);
  await page.getByRole('button', {name: new RegExp(`^Output of run ${first},`)}).click();
  await page.getByRole('button', {name: new RegExp(`^Output of run ${second},`)}).click();
  const viewer = page.locator('pre.output');
  await until(async () => (await viewer.textContent()) === 'run 2\n', 'the second run\'s output');
  const answered = page.waitForEvent('requestfinished', (req) => req.url().includes(`/runs/${first}/output`));
  release();
  await answered;
  // Two frames for the page to act on the late answer, had it meant to.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await viewer.textContent(), 'run 2\n');
  assert.equal(await page.locator('#output-title').textContent(), `Output of run ${second}`);
  assertNoPageErrors(page);
});

test('draws one bar per run with the success rate and durations beside them', async () => {
  // Twenty runs of mixed outcomes and lengths: every fourth fails.
  const counter = path.join(scratch, 'count');
  const job = await createJob({name: 'charted', overlap_policy: 'allow', payload: {
    command: `n=$(( $(cat '${counter}' 2>/dev/null || echo 0) + 1 )); echo $n > '${counter}'; ` +
      'sleep 0.$(( n % 4 )); [ $(( n % 4 )) -ne 0 ]',
  }});
  const ids = [];
  for (let i = 0; i < 20; i += 1) ids.push(await runNow(job.id));
  await untilEnded(ids);
  const runs = await Promise.all(ids.map(runOf));

  for (const [name, viewport, scheme] of [['chart', {width: 1280, height: 860}, 'light'],
    ['chart-dark', {width: 1280, height: 860}, 'dark'], ['chart-360-dark', {width: 360, height: 780}, 'dark']]) {
    const page = await h.page(viewport, scheme);
    await page.goto(`/#/jobs/${job.id}/runs`);
    await page.getByRole('heading', {level: 1, name: 'Runs of charted'}).waitFor();
    const bars = page.locator('svg.run-chart rect.run-bar');
    await until(async () => (await bars.count()) === 20, '20 bars');
    const drawn = await bars.evaluateAll((rs) => rs.map((r) => ({id: r.dataset.runId, height: r.getBoundingClientRect().height})));
    assert.deepEqual(drawn.map((b) => b.id).sort(), [...ids].sort());
    // Heights follow durations: the longest run has the tallest bar, the shortest the lowest.
    const ms = new Map(runs.map((r) => [r.id, r.duration_ms]));
    const byDuration = [...drawn].sort((x, y) => ms.get(x.id) - ms.get(y.id));
    const heights = drawn.map((b) => b.height);
    assert.equal(byDuration[byDuration.length - 1].height, Math.max(...heights));
    assert.equal(byDuration[0].height, Math.min(...heights));
    assert.ok(Math.max(...heights) > 3 * Math.min(...heights), `heights ${heights}`);
    const figures = await page.locator('dl.chart-figures').textContent();
    assert.match(figures, /Success rate\d+(\.\d)? % of \d+ finished/);
    assert.match(figures, /Median duration\d/);
    assert.match(figures, /95th percentile\d/);
    assert.match(await page.locator('svg.run-chart').getAttribute('aria-label'), /^Durations of the last 20 runs/);
    if (scheme === 'dark') {
      // Bars take the dark scheme's colours, not fixed ones.
      const fill = await page.locator('svg.run-chart rect.run-bar.s-success').first().evaluate((el) => getComputedStyle(el).fill);
      assert.equal(fill, 'rgb(63, 185, 80)');
    }
    const widths = await page.evaluate(() => ({doc: document.documentElement.scrollWidth, view: window.innerWidth}));
    assert.ok(widths.doc <= widths.view, `page is ${widths.doc}px wide in a ${widths.view}px window`);
    await h.shot(page, name);
    assertNoPageErrors(page);
  }
});

test('keeps an HTTP method the form does not list', async () => {
  const created = await h.api('POST', '/jobs', {name: 'dav', type: 'http', timezone: 'UTC', schedule: '0 3 * * *',
    payload: {method: 'PROPFIND', url: 'http://127.0.0.1:9/dav', headers: {Depth: '1'}}});
  assert.equal(created.status, 201, JSON.stringify(created.body));
  const page = await h.page();
  await page.goto(`/#/jobs/${created.body.id}/edit`);
  const method = page.getByLabel('Method');
  await until(async () => (await method.inputValue()) === 'PROPFIND', 'the stored method');
  await page.getByRole('button', {name: /^Save/}).click();
  await until(async () => !page.url().includes('/edit'), 'the save');
  const saved = (await h.api('GET', `/jobs/${created.body.id}`)).body;
  assert.equal(JSON.parse(saved.payload_json).method, 'PROPFIND');
  assertNoPageErrors(page);
});

test('checks health one at a time and gives up on a stalled daemon', async () => {
  const page = await h.page();
  const started = [];
  let inFlight = 0;
  let most = 0;
  const isHealth = (req) => new URL(req.url()).pathname === '/api/health';
  page.on('request', (req) => {
    if (!isHealth(req)) return;
    started.push(Date.now());
    inFlight += 1;
    most = Math.max(most, inFlight);
  });
  const done = (req) => { if (isHealth(req)) inFlight -= 1; };
  page.on('requestfailed', done);
  page.on('requestfinished', done);
  // The daemon stalls: health checks are never answered.
  await page.route('**/api/health', () => {});
  await page.goto('/#/jobs');
  await page.getByText('Daemon unreachable').waitFor({timeout: WAIT_MS});
  await until(() => started.length >= 2, 'a second check');
  assert.equal(most, 1, 'checks overlapped');
  await page.getByRole('heading', {level: 1}).waitFor();
  assertNoPageErrors(page);
});

test('shows the not-found view for an address it cannot read', async () => {
  const page = await h.page();
  for (const hash of ['#/jobs/%E0%A4%A/edit', '#/runs/%/output', '#/no/such/page']) {
    await page.goto(`/${hash}`);
    await page.getByRole('heading', {level: 1, name: 'Page not found'}).waitFor();
  }
  await page.getByRole('link', {name: 'Go to the jobs'}).click();
  await page.getByRole('heading', {level: 1, name: 'Jobs'}).waitFor();
  assertNoPageErrors(page);
});

test('announces a failing refresh once, not at every refresh', async () => {
  const job = await createJob({name: 'quiet', payload: {command: 'true'}});
  const listings = [
    [`/#/jobs/${job.id}/runs`, /^\/api\/jobs\/[^/]+\/runs$/, 'Could not load the runs.'],
    ['/#/runs', /^\/api\/runs$/, 'Could not load the runs.'],
    ['/#/jobs', /^\/api\/jobs$/, 'Could not load the jobs.'],
  ];
  for (const [address, pattern, text] of listings) {
    const page = await h.page();
    let hits = 0;
    await page.route((url) => pattern.test(url.pathname), (route) => {
      hits += 1;
      route.fulfill({status: 500, contentType: 'application/json', body: '{"error":"internal_error"}'});
    });
    await page.goto(address);
    const alert = page.locator('[role="alert"]').filter({hasText: text});
    await alert.waitFor();
    await alert.evaluate((el) => {
      window.alertChanges = 0;
      new MutationObserver(() => { window.alertChanges += 1; })
        .observe(el, {childList: true, characterData: true, subtree: true});
    });
    const seen = hits;
    await until(() => hits >= seen + 2, 'two more failed refreshes');
    assert.equal(await page.evaluate(() => window.alertChanges), 0, address);
    assertNoPageErrors(page);
  }
});

test('names each run\'s output button after its run', async () => {
  const job = await createJob({name: 'named', overlap_policy: 'allow', payload: {command: 'echo hi'}});
  const ids = [await runNow(job.id), await runNow(job.id)];
  await untilEnded(ids);
  const page = await h.page();
  await page.goto(`/#/jobs/${job.id}/runs`);
  for (const id of ids) {
    await page.getByRole('button', {name: new RegExp(`^Output of run ${id}, scheduled `)}).waitFor();
  }
  assertNoPageErrors(page);
});

test('refuses a handler that is not a function', async () => {
  const page = await h.page();
  await page.goto('/#/jobs');
  const dom = await page.evaluate(() => document.querySelector('script[type="module"]').src.replace(/app\.js$/, 'dom.js'));
  const result = await page.evaluate(async (url) => {
    const {h} = await import(url);
    const out = {};
    for (const [key, value] of [['onclick', 'alert(1)'], ['onError', 'alert(2)'], ['onclick', {}]]) {
      try {
        const el = h('img', {[key]: value});
        out[key + typeof value] = el.outerHTML;
      } catch (err) {
        out[key + typeof value] = err.name;
      }
    }
    let clicked = false;
    h('button', {onclick: () => { clicked = true; }}).click();
    out.clicked = clicked;
    return out;
  }, dom);
  assert.deepEqual(result, {onclickstring: 'TypeError', onErrorstring: 'TypeError', onclickobject: 'TypeError', clicked: true});
  assertNoPageErrors(page);
});

test('names scripts and styles by version, under the always-fresh index', async () => {
  const page = await h.page();
  const assets = [];
  page.on('response', (res) => {
    if (/\.(js|css)$/.test(new URL(res.url()).pathname)) assets.push(res);
  });
  await page.goto('/#/runs');
  await page.getByRole('heading', {level: 1, name: 'Runs'}).waitFor();
  assert.ok(assets.length >= 5, `${assets.length} scripts and styles`);
  for (const res of assets) {
    assert.match(new URL(res.url()).pathname, /^\/v\/[0-9a-f]{12}\//);
    assert.equal(res.status(), 200);
    assert.equal(res.headers()['cache-control'], undefined);
  }
  const index = await fetch(`${h.base}/`);
  assert.equal(index.headers.get('cache-control'), 'no-store, max-age=0');
  // The version the index names is the one of the files as they are.
  await promisify(execFile)(path.join(repo, 'scripts', 'ui-version.sh'), ['--check']);
  assertNoPageErrors(page);
});
