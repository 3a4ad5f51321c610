// What a person does with the web interface, in Chromium against the real daemon: create a job
// through the form (after a validation message and with the preview following the typing), see it
// listed, run it, read its output, edit, pause, resume and delete it, save settings, and find API
// data shown as text. Each test leaves a screenshot of its page in the build tree.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {start, until} from './harness.js';

let h;

before(async () => {
  h = await start();
});

after(async () => {
  if (h) await h.stop();
});

function jobRow(page, name) {
  return page.locator('tbody tr').filter({has: page.getByRole('link', {name, exact: true})});
}

async function createJob(body) {
  const res = await h.api('POST', '/jobs', {type: 'shell', timezone: 'UTC', schedule: '0 3 * * *', ...body});
  assert.equal(res.status, 201, JSON.stringify(res.body));
  return res.body;
}

function assertNoPageErrors(page) {
  assert.deepEqual(page.errors, []);
}

test('creates a shell job through the form, with a validation message and a live preview', async () => {
  const page = await h.page();
  await page.goto('/');
  await page.getByRole('navigation', {name: 'Main'}).getByRole('link', {name: 'New job'}).click();
  await page.getByRole('heading', {level: 1, name: 'New job'}).waitFor();

  const name = page.getByLabel('Name', {exact: true});
  await name.fill('nightly backup');
  // Keyboard: Tab leads from the name to the type choice, and the focus is visible.
  await name.focus();
  await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => {
    const el = document.activeElement;
    return {label: el.labels && el.labels[0] ? el.labels[0].textContent.trim() : '', outline: getComputedStyle(el).outlineStyle};
  });
  assert.equal(focused.label, 'Shell command');
  assert.equal(focused.outline, 'solid');

  // The zone field suggests IANA names.
  const zoneList = await page.getByLabel('Time zone').getAttribute('list');
  assert.equal(await page.locator(`datalist#${zoneList} option[value="Europe/Berlin"]`).count(), 1);
  await page.getByLabel('Time zone').fill('Asia/Kolkata');
  const schedule = page.getByLabel('Schedule', {exact: true});
  const previewCells = page.getByRole('table', {name: 'Next runs'}).locator('tbody tr td:first-child');
  await schedule.fill('*/5 * * * *');
  await until(async () => (await previewCells.count()) === 5, 'five previewed runs');
  const everyFive = await previewCells.allTextContents();
  assert.match(everyFive[0], /\(UTC\+05:30\)$/);

  // The preview follows the typing.
  await schedule.fill('30 9 * * *');
  await until(async () => {
    const now = await previewCells.allTextContents();
    return now.length === 5 && now.every((t) => t.includes('09:30:00'));
  }, 'the preview of 30 9 * * *');
  const localCells = page.getByRole('table', {name: 'Next runs'}).locator('tbody tr td:nth-child(2)');
  assert.equal(await localCells.count(), 5);

  // A bad schedule: the daemon's validation code shows, in words, next to the schedule.
  await schedule.fill('61 * * * *');
  await page.getByLabel('Command', {exact: true}).fill('echo backed up');
  await page.getByRole('button', {name: 'Create job'}).click();
  const message = page.locator('.field-error').filter({hasText: 'This is not a schedule the daemon understands'});
  await message.waitFor();
  assert.equal(await schedule.getAttribute('aria-invalid'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'schedule');
  await until(async () => (await page.locator('#preview-note').textContent()).startsWith('No preview'), 'the preview to refuse it');
  await h.shot(page, 'job-form-invalid');

  await schedule.fill('30 9 * * 1-5');
  await message.waitFor({state: 'hidden'});
  await until(async () => (await previewCells.count()) === 5, 'the preview of the fixed schedule');
  await h.shot(page, 'job-form');
  await page.getByRole('button', {name: 'Create job'}).click();
  await page.getByRole('heading', {level: 1, name: 'Jobs'}).waitFor();
  const row = jobRow(page, 'nightly backup');
  await row.waitFor();
  assert.match(await row.textContent(), /30 9 \* \* 1-5/);
  assert.match(await row.textContent(), /Asia\/Kolkata/);

  const jobs = (await h.api('GET', '/jobs')).body.jobs;
  const stored = jobs.find((j) => j.name === 'nightly backup');
  assert.equal(stored.payload_json, '{"command":"echo backed up"}');
  assert.equal(stored.timeout_sec, 300);
  assertNoPageErrors(page);
});

test('lists a job with its next run, runs it now and shows its output, without reloading', async () => {
  const job = await createJob({name: 'report', payload: {command: 'sleep 1; echo "line one"; printf "  indented\\tcell\\n"'}});
  const page = await h.page();
  await page.goto('/#/jobs');
  const row = jobRow(page, 'report');
  await row.waitFor();
  const next = await row.locator('td[data-label="Next run"]').textContent();
  assert.match(next, /in \d+ (s|min|h|d)/);
  assert.match(await row.locator('td[data-label="Last run"]').textContent(), /never run/);

  await page.evaluate(() => { window.stillTheSamePage = true; });
  await row.getByRole('button', {name: 'Run now'}).click();
  // The row changes when the run finishes, through the page's own refresh.
  await until(async () => (await row.locator('td[data-label="Last run"] .badge').textContent()) === 'success',
    'the run to succeed');
  assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
  await h.shot(page, 'jobs');

  await row.getByRole('link', {name: 'report', exact: true}).click();
  await page.getByRole('heading', {level: 1, name: 'Runs of report'}).waitFor();
  const runRow = page.locator('tbody tr').first();
  await until(async () => (await runRow.locator('.badge').textContent()) === 'success', 'the run listed');
  assert.equal((await runRow.locator('td[data-label="Exit code"]').textContent()).trim(), '0');
  // One run is the whole history: there is nothing older to load.
  assert.equal(await page.getByRole('button', {name: 'Load older runs'}).count(), 0);
  await runRow.getByRole('button', {name: 'Output'}).click();
  const viewer = page.locator('pre.output');
  await until(async () => (await viewer.textContent()) === 'line one\n  indented\tcell\n', 'the output');
  const style = await viewer.evaluate((el) => ({ws: getComputedStyle(el).whiteSpace, font: getComputedStyle(el).fontFamily}));
  assert.equal(style.ws, 'pre');
  assert.match(style.font, /mono|Menlo|Consolas/i);
  await h.shot(page, 'run-output');
  assert.ok(job.id.startsWith('job_'));
  assertNoPageErrors(page);
});

test('edits, pauses, resumes and deletes a job, keeping focus across refreshes', async () => {
  const job = await createJob({name: 'cleanup', payload: {command: 'true'}});
  const page = await h.page();
  let listings = 0;
  page.on('response', (res) => {
    if (res.request().method() === 'GET' && new URL(res.url()).pathname === '/api/jobs') listings += 1;
  });
  await page.goto('/#/jobs');
  let row = jobRow(page, 'cleanup');
  await row.getByRole('link', {name: 'Edit'}).click();
  await page.getByRole('heading', {level: 1, name: 'Edit cleanup'}).waitFor();
  assert.equal(await page.getByLabel('Command', {exact: true}).inputValue(), 'true');
  await page.getByLabel('Name', {exact: true}).fill('cleanup tmp');
  await page.getByLabel('Retries').fill('2');
  await page.getByRole('button', {name: 'Save changes'}).click();
  await page.getByRole('heading', {level: 1, name: 'Jobs'}).waitFor();
  row = jobRow(page, 'cleanup tmp');
  await row.waitFor();
  const stored = (await h.api('GET', `/jobs/${job.id}`)).body;
  assert.equal(stored.retry_max, 2);
  assert.equal(stored.name, 'cleanup tmp');

  await row.getByRole('button', {name: 'Pause'}).click();
  await until(async () => (await row.locator('td[data-label="State"]').textContent()) === 'Paused', 'paused');
  assert.equal((await row.locator('td[data-label="Next run"]').textContent()).startsWith('—'), true);
  const resume = row.getByRole('button', {name: 'Resume'});
  await resume.focus();
  const seen = listings;
  await until(() => listings >= seen + 2, 'two refreshes of the table');
  assert.equal(await resume.evaluate((el) => el === document.activeElement), true);
  await resume.click();
  await until(async () => (await row.locator('td[data-label="State"]').textContent()) === 'Active', 'resumed');
  assert.equal((await h.api('GET', `/jobs/${job.id}`)).body.enabled, true);

  await row.getByRole('button', {name: 'Delete'}).click();
  const dialog = page.getByRole('dialog', {name: 'Delete job?'});
  await dialog.waitFor();
  await dialog.getByRole('button', {name: 'Delete job'}).click();
  await row.waitFor({state: 'detached'});
  assert.equal((await h.api('GET', `/jobs/${job.id}`)).status, 404);
  assertNoPageErrors(page);
});

test('sends an HTTP job\'s method, URL, headers and body, and reads them back for editing', async () => {
  const page = await h.page();
  await page.goto('/#/jobs/new');
  await page.getByRole('heading', {level: 1, name: 'New job'}).waitFor();
  await page.getByLabel('Name', {exact: true}).fill('ping hook');
  await page.getByRole('radio', {name: 'HTTP request'}).check();
  assert.equal(await page.getByLabel('Command', {exact: true}).isVisible(), false);
  await page.getByLabel('Schedule', {exact: true}).fill('@hourly');
  await page.getByLabel('Time zone').fill('UTC');
  await page.getByLabel('Method').selectOption('POST');
  await page.getByLabel('URL').fill('http://127.0.0.1:9/hook');
  const headers = page.getByLabel('Headers');
  await headers.fill('no colon here');
  await page.getByRole('button', {name: 'Create job'}).click();
  await page.locator('.field-error').filter({hasText: 'Name: value'}).waitFor();
  await headers.fill('Content-Type: application/json\nX-Token: a:b');
  await page.getByLabel('Body').fill('{"ping": true}');
  await page.getByRole('button', {name: 'Create job'}).click();
  await jobRow(page, 'ping hook').waitFor();

  const job = (await h.api('GET', '/jobs')).body.jobs.find((j) => j.name === 'ping hook');
  assert.equal(job.type, 'http');
  assert.deepEqual(JSON.parse(job.payload_json), {
    method: 'POST', url: 'http://127.0.0.1:9/hook',
    headers: {'Content-Type': 'application/json', 'X-Token': 'a:b'}, body: '{"ping": true}',
  });
  await page.goto(`/#/jobs/${job.id}/edit`);
  await page.getByRole('heading', {level: 1, name: 'Edit ping hook'}).waitFor();
  assert.equal(await page.getByLabel('Method').inputValue(), 'POST');
  assert.equal(await page.getByLabel('Headers').inputValue(), 'Content-Type: application/json\nX-Token: a:b');
  assert.equal(await page.getByLabel('Body').inputValue(), '{"ping": true}');
  assertNoPageErrors(page);
});

test('saves settings with their validation shown', async () => {
  const page = await h.page();
  await page.goto('/#/settings');
  await page.getByRole('heading', {level: 1, name: 'Settings'}).waitFor();
  const days = page.getByLabel('Keep run history for (days)');
  await until(async () => (await days.inputValue()) === '30', 'the stored retention');
  await days.fill('0');
  await page.getByRole('button', {name: 'Save retention'}).click();
  await page.getByText('Keep run history for at least 1 day.').waitFor();

  await days.fill('14');
  await page.getByLabel('Maximum output bytes').fill('1048576');
  await page.getByText('= 1.00 MiB').waitFor();
  await page.getByRole('button', {name: 'Save retention'}).click();
  await page.getByText(/^Saved\. The output cap removed 0 file/).waitFor();

  await page.getByLabel('Alert webhook URL').fill('  http://127.0.0.1:9/hook  ');
  await page.getByRole('button', {name: 'Save webhook'}).click();
  await page.getByText('Saved. Alerts are on.').waitFor();
  assert.equal(await page.getByLabel('Alert webhook URL').inputValue(), 'http://127.0.0.1:9/hook');

  const settings = (await h.api('GET', '/settings')).body;
  assert.equal(settings.retention_days, 14);
  assert.equal(settings.max_log_bytes, 1048576);
  assert.equal(settings.alert_webhook_url, 'http://127.0.0.1:9/hook');
  await page.getByRole('img', {name: /^Database .*, outputs /}).waitFor();
  await h.shot(page, 'settings');
  assertNoPageErrors(page);
});

test('shows API data as text, never as markup', async () => {
  const names = ['<img src=x onerror=alert(1)>', '<script>alert(2)</script>'];
  const jobs = [];
  for (const name of names) jobs.push(await createJob({name, payload: {command: 'echo "<b>bold</b>"'}}));
  const page = await h.page();
  await page.goto('/#/jobs');
  for (const name of names) await jobRow(page, name).waitFor();
  assert.equal(await page.locator('main img').count(), 0);
  assert.equal(await page.locator('main script, main b').count(), 0);
  await h.shot(page, 'jobs-markup-as-text');

  await page.goto(`/#/jobs/${jobs[0].id}/edit`);
  await page.getByRole('heading', {level: 1, name: `Edit ${names[0]}`}).waitFor();
  assert.equal(await page.getByLabel('Name', {exact: true}).inputValue(), names[0]);
  assert.equal(await page.locator('main img').count(), 0);
  assertNoPageErrors(page);
});

test('fits a 360 px screen and follows a dark preference', async () => {
  await createJob({name: 'phone check', payload: {command: 'true'}});
  const page = await h.page({width: 360, height: 780}, 'dark');
  await page.goto('/#/jobs');
  await jobRow(page, 'phone check').waitFor();
  const widths = await page.evaluate(() => ({doc: document.documentElement.scrollWidth, view: window.innerWidth}));
  assert.ok(widths.doc <= widths.view, `page is ${widths.doc}px wide in a ${widths.view}px window`);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, 'rgb(15, 18, 23)');
  await h.shot(page, 'jobs-360-dark');

  await page.goto('/#/jobs/new');
  await page.getByRole('heading', {level: 1, name: 'New job'}).waitFor();
  const formWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(formWidth <= 360, `form is ${formWidth}px wide`);
  await h.shot(page, 'job-form-360-dark');
  assertNoPageErrors(page);
});

test('finds a job among 2,000 through the search box and opens it', async () => {
  // Created twenty at a time; the page shows them a page at a time, newest first.
  const names = Array.from({length: 2000}, (_, i) => `bulk ${String(i).padStart(4, '0')}`);
  for (let i = 0; i < names.length; i += 20) {
    await Promise.all(names.slice(i, i + 20).map((name) => createJob({name, payload: {command: 'true'}})));
  }
  const page = await h.page();
  await page.goto('/#/jobs');
  await until(async () => /of \d{4}/.test(await page.getByRole('navigation', {name: 'Job pages'}).textContent()),
    'the page count');
  assert.ok(await page.locator('tbody tr').count() <= 50);
  assert.equal(await jobRow(page, 'bulk 0007').count(), 0);

  await page.getByLabel('Search by name').fill('BULK 0007');
  const row = jobRow(page, 'bulk 0007');
  await row.waitFor();
  await until(async () => (await page.locator('tbody tr').count()) === 1, 'only the match listed');
  assert.match(await page.getByRole('navigation', {name: 'Job pages'}).textContent(), /1–1 of 1(?!\d)/);
  // Nothing of it is running, so it offers no cancel.
  assert.equal(await row.getByRole('button', {name: 'Cancel running'}).count(), 0);
  await h.shot(page, 'jobs-search');

  await row.getByRole('link', {name: 'bulk 0007', exact: true}).click();
  await page.getByRole('heading', {level: 1, name: 'Runs of bulk 0007'}).waitFor();
  assertNoPageErrors(page);
});

test('every write the page sent passed the request guard', () => {
  const methods = new Set(h.writes.map((w) => w.method));
  for (const m of ['POST', 'PUT', 'DELETE']) assert.ok(methods.has(m), `no ${m} was sent`);
  const refused = h.writes.filter((w) => w.status === 403);
  assert.deepEqual(refused, []);
});
