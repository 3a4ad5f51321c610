// The alert settings as a person uses them: every rule saved through the settings page (after a
// validation message), a test alert whose outcome shows on the page, the alert history, and a
// purge that asks first. A fake notify-send first on the daemon's PATH stands in for the
// desktop, so the test alert shows both channels.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtemp, writeFile, chmod, readFile, rm} from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {start, until} from './harness.js';

let h;
let fakeBin;
let hook;
const received = [];

before(async () => {
  fakeBin = await mkdtemp(path.join(os.tmpdir(), 'lurvik-ui-bin-'));
  const notifier = path.join(fakeBin, 'notify-send');
  await writeFile(notifier, `#!/bin/sh\nprintf '%s\\n' "$@" > '${fakeBin}/shown'\n`);
  await chmod(notifier, 0o755);
  // The daemon inherits this environment.
  process.env.PATH = `${fakeBin}:${process.env.PATH}`;
  hook = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      received.push(JSON.parse(body));
      res.statusCode = 204;
      res.end();
    });
  });
  await new Promise((r) => hook.listen(0, '127.0.0.1', r));
  h = await start();
});

after(async () => {
  if (h) await h.stop();
  if (hook) hook.close();
  if (fakeBin) await rm(fakeBin, {recursive: true, force: true});
});

test('saves every alert rule and sends a test alert through the settings page', async () => {
  const page = await h.page();
  await page.goto('/#/settings');
  await page.getByRole('heading', {level: 1, name: 'Settings'}).waitFor();
  const after = page.getByLabel('Alert after this many failures in a row');
  await until(async () => (await after.inputValue()) === '1', 'the stored rules');
  await page.getByText('No alert has been sent yet.').waitFor();

  // Out of range: the daemon's answer shows at the field.
  await after.fill('0');
  await page.getByRole('button', {name: 'Save alert rules'}).click();
  await page.getByText('Alert from the 1st failure or later: enter 1 or more.').waitFor();
  assert.equal(await after.getAttribute('aria-invalid'), 'true');

  await after.fill('3');
  await page.getByLabel('Only the first alert of a streak').check();
  await page.getByLabel('Tell me when a failing job works again').check();
  await page.getByLabel('Alert when a run is late by (seconds)').fill('120');
  await page.getByLabel('Alert when a run takes longer than (seconds)').fill('3600');
  await page.getByLabel('Also show alerts as desktop notifications').check();
  await page.getByRole('button', {name: 'Save alert rules'}).click();
  await page.getByText('Saved. The new rules apply to the next alert.').waitFor();
  const rules = (await h.api('GET', '/settings/alert-rules')).body;
  assert.deepEqual(rules, {
    alert_after_failures: 3, alert_desktop: true, alert_late_after_sec: 120,
    alert_on_recovery: true, alert_once_per_streak: true, alert_overrun_after_sec: 3600,
  });
  // Every setting is explained where it is set.
  await page.getByText(/lets a job fail twice quietly/).waitFor();
  await page.getByText(/0 turns this off/).first().waitFor();

  const url = `http://127.0.0.1:${hook.address().port}/hook`;
  await page.getByLabel('Alert webhook URL').fill(url);
  await page.getByRole('button', {name: 'Save webhook'}).click();
  await page.getByText('Saved. Alerts are on.').waitFor();

  await page.getByRole('button', {name: 'Send test alert'}).click();
  await page.getByText(`delivered: ${url} accepted the test document`).waitFor();
  await page.getByText('shown: the notification was handed to notify-send').waitFor();
  assert.equal(received.length, 1);
  assert.equal(received[0].event, 'test_alert');
  const shown = await readFile(path.join(fakeBin, 'shown'), 'utf8');
  assert.match(shown, /Test alert/);

  // The history lists it with its outcome.
  const history = page.getByRole('table').filter({has: page.getByText('The latest 20 alerts, newest first')});
  await history.getByRole('cell', {name: 'Test alert'}).waitFor();
  await history.getByText(/^Sent \(webhook: delivered, desktop: delivered\)$/).waitFor();
  await h.shot(page, 'settings-alerts');
  assert.deepEqual(page.errors, []);
});

test('purging from the settings page asks first', async () => {
  const page = await h.page();
  await page.goto('/#/settings');
  await page.getByRole('heading', {level: 1, name: 'Settings'}).waitFor();
  const purges = () => h.writes.filter((w) => w.url.endsWith('/maintenance/purge')).length;

  await page.getByRole('button', {name: 'Purge now'}).click();
  const dialog = page.getByRole('dialog', {name: 'Purge run history?'});
  await dialog.waitFor();
  await dialog.getByText(/ended more than 30 day\(s\) ago will be deleted/).waitFor();
  await dialog.getByRole('button', {name: 'Keep it'}).click();
  await dialog.waitFor({state: 'hidden'});
  assert.equal(purges(), 0);

  await page.getByRole('button', {name: 'Purge now'}).click();
  await dialog.getByRole('button', {name: 'Purge runs'}).click();
  await page.getByText(/^Deleted 0 run\(s\) and 0 output file\(s\)/).waitFor();
  assert.equal(purges(), 1);
  assert.deepEqual(page.errors, []);
});
