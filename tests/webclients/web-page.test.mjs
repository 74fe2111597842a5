// The daemon's web page in headless Chromium (Debian's, through puppeteer-core): with
// the secret typed in, a URL added on the page shows its row, pauses, resumes and
// reaches 100 %; the file on disk is the server's. A screenshot stays in TAVRE_ARTIFACTS.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { Daemon, Nginx, sha256, tempDir } from './harness.mjs';

const SECRET = 's3cret-for-the-page';

function chromium() {
  if (process.env.TAVRE_CHROMIUM) return process.env.TAVRE_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (dir && existsSync(join(dir, name))) return join(dir, name);
    }
  }
  throw new Error('chromium is not installed (scripts/setup-deps.sh installs it)');
}

test('the web page adds, pauses, resumes and completes a download', async (t) => {
  const nginx = new Nginx({ 'page.bin': 12 * 1024 * 1024 + 3 }, '256k');
  await nginx.start();
  const folder = tempDir('tavre-daemon-');
  const profile = tempDir('tavre-chromium-');
  const daemon = new Daemon(folder, ['--rpc-secret', SECRET, '-x', '4']);
  await daemon.start();
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=1100,700'];
  // Chromium's sandbox does not start as root; users' runs keep it.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium(), headless: true, args, userDataDir: profile });
  t.after(async () => {
    await browser.close();
    await daemon.stop();
    nginx.stop();
    rmSync(folder, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 420 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('requestfailed', (r) => problems.push('request failed: ' + r.url()));
  await page.goto(`http://127.0.0.1:${daemon.port}/`);

  // Without the secret the page asks for it.
  await page.waitForSelector('#secret-form:not([hidden])', { timeout: 20000 });
  await page.type('#secret', SECRET);
  await page.click('#secret-form button');
  await page.waitForSelector('#secret-form[hidden]', { timeout: 20000 });

  await page.type('#add-url', nginx.url('slow/page.bin'));
  await page.click('#add-button');
  const row = 'tr[data-status]';
  await page.waitForSelector(`${row} .action-pause`, { timeout: 20000 });
  await page.click(`${row} .action-pause`);
  await page.waitForSelector('tr[data-status="paused"] .action-resume', { timeout: 20000 });
  const paused = await page.$eval('tr[data-status="paused"] .pct', (e) => e.textContent);
  assert.match(paused, /^\d+ %$/);
  await page.click('tr[data-status="paused"] .action-resume');
  await page.waitForSelector('tr[data-status="active"]', { timeout: 20000 });
  await page.waitForFunction(
    () => document.querySelector('tr[data-status="complete"] .pct')?.textContent === '100 %', { timeout: 90000 });
  const name = await page.$eval('tr[data-status="complete"] td.name', (e) => e.textContent);
  assert.equal(name, 'page.bin');
  const total = await page.$eval('#total', (e) => e.textContent);
  assert.match(total, /^1\/1 done/);

  // The limit set on the page is the daemon's.
  await page.click('#limit', { clickCount: 3 });
  await page.type('#limit', '2M');
  await page.click('#limit-form button');
  await page.waitForFunction(() => document.querySelector('#limit').value === '2097152', { timeout: 20000 });

  const artifacts = process.env.TAVRE_ARTIFACTS || folder;
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'daemon-web-page.png'), fullPage: true });
  assert.equal(sha256(join(folder, 'page.bin')), sha256(nginx.files['page.bin']));
  assert.deepEqual(problems, []);
});
