'use strict';
// The bridge's WebView2 channel (src/platform/page/bridge.js) in Chromium
// against a fake window.chrome.webview that records what the page posts and
// delivers what the native side would post back with PostWebMessageAsJson.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./harness.js');

const bridge = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'platform', 'page', 'bridge.js'), 'utf8');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A page with the fake channel and the bridge as the window injects it.
async function withChannel(installerScripts, body) {
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.goto('about:blank');
    await page.evaluate(() => {
      const listeners = [];
      window.chrome = {
        webview: {
          sent: [],
          postMessage(message) { this.sent.push(message); },
          addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
          deliver(data) { for (const listener of listeners) listener({ data }); },
        },
      };
    });
    await page.evaluate(`${bridge}({installerScripts: ${installerScripts}});`);
    await body(page);
  } finally {
    await context.close();
  }
}

// What the page has posted so far, parsed.
const sent = (page) => page.evaluate(() => window.chrome.webview.sent.map((text) => JSON.parse(text)));

test('calls carry request ids and settle by the answer with the same id, whatever the order', async () => {
  await withChannel(true, async (page) => {
    await page.evaluate(() => {
      window.results = [];
      window.ky.invoke('first', { a: 1 }).then((v) => window.results.push(['first', v]), (e) => window.results.push(['first!', e]));
      window.ky.invoke('second').then((v) => window.results.push(['second', v]), (e) => window.results.push(['second!', e]));
    });
    const posted = await sent(page);
    assert.deepEqual(posted.map((m) => m.message), [
      { op: 'invoke', cmd: 'first', args: { a: 1 } },
      { op: 'invoke', cmd: 'second', args: {} },
    ]);
    assert.notEqual(posted[0].id, posted[1].id);
    await page.evaluate(([a, b]) => {
      const webview = window.chrome.webview;
      webview.deliver({ id: b, answer: { error: 'Comando desconocido: second' } });
      webview.deliver({ id: 999, answer: { ok: 'nobody asked' } });
      webview.deliver({ id: a, answer: { ok: { done: true } } });
      webview.deliver({ id: a, answer: { ok: 'a second answer is ignored' } });
    }, [posted[0].id, posted[1].id]);
    assert.deepEqual(await page.evaluate(() => window.results), [
      ['second!', 'Comando desconocido: second'],
      ['first', { done: true }],
    ]);
  });
});

test('an answer that is not an object rejects the call', async () => {
  await withChannel(false, async (page) => {
    const reason = await page.evaluate(() => {
      const call = window.ky.invoke('x');
      const { id } = JSON.parse(window.chrome.webview.sent[0]);
      window.chrome.webview.deliver({ id, answer: 'ok' });
      return call.then(() => 'resolved', (e) => e);
    });
    assert.equal(reason, 'Respuesta no válida del programa.');
  });
});

test('event batches reach the listeners in order, before an answer posted after them', async () => {
  await withChannel(false, async (page) => {
    const seen = await page.evaluate(async () => {
      const seen = [];
      await window.ky.listen('uninstall-progress', (p) => seen.push(['progress', p.percent]));
      await window.ky.listen('uninstall-file', (p) => seen.push(['file', p]));
      const call = window.ky.invoke('start_uninstallation').then((v) => seen.push(['answer', v]));
      const { id } = JSON.parse(window.chrome.webview.sent[0]);
      window.chrome.webview.deliver({ events: [['uninstall-file', 'a.pak'], ['other', 1], ['uninstall-progress', { percent: 40 }]] });
      window.chrome.webview.deliver({ id, answer: { ok: 'hecho' } });
      await call;
      return seen;
    });
    assert.deepEqual(seen, [['file', 'a.pak'], ['progress', 40], ['answer', 'hecho']]);
  });
});

test("the uninstaller's page gets no dialogs and only its three window operations", async () => {
  await withChannel(false, async (page) => {
    const shape = await page.evaluate(() => ({ members: Object.keys(window.ky).sort(), window: Object.keys(window.ky.window).sort() }));
    assert.deepEqual(shape, { members: ['invoke', 'listen', 'window'], window: ['close', 'minimize', 'startDragging'] });
  });
  await withChannel(true, async (page) => {
    await page.evaluate(() => { window.ky.window.startDragging(); window.ky.dialog.pickFolder('C:\\Juegos'); });
    assert.deepEqual((await sent(page)).map((m) => m.message), [
      { op: 'window', action: 'startDragging' },
      { op: 'pickFolder', path: 'C:\\Juegos' },
    ]);
  });
});
