// Starts the built daemon on a free loopback port with a temporary data directory and the
// repository's web interface, and Debian's Chromium through playwright-core. Every write the page
// sends is recorded, so a test can show that none was refused by the daemon's request guard.

import {spawn} from 'node:child_process';
import {mkdtemp, mkdir, rm} from 'node:fs/promises';
import {existsSync} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');

export const daemonPath = process.env.LURVIK_DAEMON || path.join(repo, 'build-test', 'daemon');
export const screenshotDir = process.env.LURVIK_UI_SCREENSHOTS || path.join(repo, 'build-test', 'ui-screenshots');
const chromiumPath = process.env.LURVIK_CHROMIUM || '/usr/bin/chromium';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForHealth(base, child, log) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`daemon exited with ${child.exitCode}:\n${log()}`);
    try {
      const res = await fetch(`${base}/health`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`daemon did not answer /health within 30 s:\n${log()}`);
}

// The daemon and a browser, for one test file.
// Polls cond every 100 ms until it gives a truthy value, and returns that; fails with what after
// ms. The state waited for is one the page or the daemon must reach: the bound only turns a hang
// into a failure.
export async function until(cond, what, ms = 20000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await cond();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

export async function start() {
  if (!existsSync(daemonPath)) throw new Error(`no daemon at ${daemonPath}; build it first`);
  if (!existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath}; run scripts/setup.sh test`);
  let chromium;
  try {
    ({chromium} = await import('playwright-core'));
  } catch (err) {
    throw new Error(`playwright-core is missing (${err.message}): run scripts/setup.sh test, which runs npm ci in tests/ui`);
  }
  const dataDir = await mkdtemp(path.join(os.tmpdir(), 'lurvik-ui-'));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let output = '';
  const child = spawn(daemonPath, [], {
    env: {
      ...process.env,
      LURVIK_ADDR: `127.0.0.1:${port}`,
      LURVIK_DATA_DIR: dataDir,
      LURVIK_UI_DIST: path.join(repo, 'ui', 'dist'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  // A daemon or browser that cannot start fails the test run: these tests are never skipped.
  let browser;
  try {
    await waitForHealth(base, child, () => output);
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: ['--no-sandbox', '--disable-dev-shm-usage'],
    });
  } catch (err) {
    child.kill('SIGKILL');
    await rm(dataDir, {recursive: true, force: true});
    throw err;
  }
  await mkdir(screenshotDir, {recursive: true});
  const writes = [];

  return {
    base,
    writes,
    daemonLog: () => output,
    // A fresh page at the given viewport, recording the page's writes and its script errors.
    async page(viewport = {width: 1280, height: 860}, colorScheme = 'light') {
      const context = await browser.newContext({viewport, colorScheme, baseURL: base});
      const page = await context.newPage();
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(String(e)));
      page.on('dialog', (d) => {
        page.errors.push(`unexpected dialog: ${d.message()}`);
        d.dismiss();
      });
      page.on('response', (res) => {
        const m = res.request().method();
        if (m !== 'GET' && m !== 'HEAD') writes.push({method: m, url: res.url(), status: res.status()});
      });
      return page;
    },
    async shot(page, name) {
      await page.screenshot({path: path.join(screenshotDir, `${name}.png`), fullPage: true});
    },
    // A request straight to the API, as a command-line client would send it.
    async api(method, apiPath, body) {
      const res = await fetch(`${base}/api${apiPath}`, {
        method,
        headers: body === undefined ? {} : {'Content-Type': 'application/json'},
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      return {status: res.status, body: text ? JSON.parse(text) : null};
    },
    async stop() {
      await browser.close();
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      await rm(dataDir, {recursive: true, force: true});
    },
  };
}
