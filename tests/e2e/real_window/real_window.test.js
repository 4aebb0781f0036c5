'use strict';
// The page in the real window on a real Windows machine: the test copy of
// ky-installer.exe started with KY_WEBVIEW2_DEBUG_PORT, and this suite
// attached to its WebView2 over the DevTools protocol (connectOverCDP at
// KY_CDP_ENDPOINT, such as http://127.0.0.1:9222). Run by the workflow
// .github/workflows/windows.yml on a hosted Windows runner; not by
// tests/e2e/run.sh, as our machines have no WebView2 runtime.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const repo = path.resolve(__dirname, '..', '..', '..');
const { chromium } = require(path.join(repo, 'third_party', 'npm', 'node_modules', 'playwright-core'));

const PAGE = 'https://pagina.ky-arvendel.invalid';
const CONTENT_POLICY = "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
  + "form-action 'none'; frame-ancestors 'none'";

let browser;
let page;
before(async () => {
  const endpoint = process.env.KY_CDP_ENDPOINT;
  assert.ok(endpoint, 'KY_CDP_ENDPOINT names the window\'s debugging endpoint');
  browser = await chromium.connectOverCDP(endpoint);
  const pages = browser.contexts().flatMap((context) => context.pages());
  page = pages.find((candidate) => candidate.url().startsWith(`${PAGE}/`));
  assert.ok(page, `the window shows the page (pages: ${pages.map((p) => p.url()).join(', ')})`);
  await page.waitForFunction(() => document.readyState === 'complete');
});
after(async () => {
  // Detaches only: the window stays for the workflow to end.
  if (browser) await browser.close();
});

test('the window shows the embedded page, the only page, with its frozen bridge', async () => {
  assert.equal(page.url(), `${PAGE}/index.html`);
  assert.equal(browser.contexts().flatMap((context) => context.pages()).length, 1);
  const shape = await page.evaluate(() => ({
    frozen: Object.isFrozen(window.ky),
    members: Object.keys(window.ky).sort(),
    windowOps: Object.keys(window.ky.window).sort(),
  }));
  assert.deepEqual(shape, {
    frozen: true,
    members: ['dialog', 'invoke', 'listen', 'window'],
    windowOps: ['center', 'close', 'minimize', 'show', 'startDragging'],
  });
  assert.ok(await page.locator('#step-1').isVisible());
});

test('commands are answered by the installer\'s table; an unknown one is refused', async () => {
  const mode = await page.evaluate(() => window.ky.invoke('get_app_mode'));
  assert.equal(mode.mode, 'install');
  const refused = await page.evaluate(() => window.ky.invoke('no_existe').then(() => null, (reason) => reason));
  assert.equal(refused, 'Comando no registrado: no_existe');
});

test('files come from the program with the content policy; an unknown one is 404', async () => {
  const found = await page.evaluate(async () => {
    const answer = await fetch('/index.html');
    return { status: answer.status, policy: answer.headers.get('content-security-policy'), size: (await answer.arrayBuffer()).byteLength };
  });
  assert.deepEqual(found, {
    status: 200, policy: CONTENT_POLICY, size: fs.statSync(path.join(repo, 'web', 'index.html')).size,
  });
  const missing = await page.evaluate(async () => {
    const answer = await fetch('/no-existe.png');
    return { status: answer.status, policy: answer.headers.get('content-security-policy') };
  });
  assert.deepEqual(missing, { status: 404, policy: CONTENT_POLICY });
});

test('the page cannot leave: navigation elsewhere is cancelled, new windows are blocked', async () => {
  // With the request handled and no window given, WebView2 hands the page a
  // proxy of a window that is already closed, not null.
  const opened = await page.evaluate(() => {
    const other = window.open('https://example.com/');
    return other === null || other.closed === true;
  });
  assert.equal(opened, true);
  await page.evaluate(() => { window.location.href = 'https://example.com/'; });
  await page.waitForTimeout(1000);
  assert.equal(page.url(), `${PAGE}/index.html`);
  assert.equal(await page.evaluate(() => typeof window.ky.invoke), 'function');
});
