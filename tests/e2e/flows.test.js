'use strict';
// Whole flows: the page in Chromium driving the real command tables through
// `kyctl bridge` behind relay.js, the package coming from nginx over
// loopback TLS, everything written under a throwaway HOME. The installation
// also measures how many progress events per second the page absorbs.
//   KYCTL             the kyctl to drive (default build/asan/kyctl)
//   KY_E2E_BLOB_MIB   size of the package's incompressible blob (default 64)
//   KY_E2E_METRICS    where the figures go (default build/e2e-page-metrics.json)
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./harness.js');
const { coalesceBatch, COALESCED_EVENTS } = require('./relay_ky.js');
const {
  repo, KYCTL, isolatedEnv, kyctl, writeClientTree, sha256, listFiles, startCdn, stopCdn, waitUntil,
  openFlowPage, closeFlowPage, makeWorkDir,
} = require('./flow_support.js');

const CLIENT_VERSION = '5.2-e2e';
const REGISTRY_KEY = 'KyArvendel_5_2_e2e';
const DISPLAY_NAME = 'Ky Arvendel - Episodio E2E';
const BLOB_MIB = Number(process.env.KY_E2E_BLOB_MIB || 64);
const METRICS_FILE = path.resolve(repo, process.env.KY_E2E_METRICS || 'build/e2e-page-metrics.json');
// Generous limits for a loaded machine; nothing here is a measurement.
const FLOW_LIMIT = { timeout: 240000 };

const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 120000 });
const text = (page, selector) => page.locator(selector).textContent();
const width = (page, id) => page.evaluate((i) => document.getElementById(i).style.width, id);
const classes = (page, id) => page.evaluate((i) => [...document.getElementById(i).classList], id);

// Shared by the flows, in order: the installation leaves what the
// uninstallation removes.
const world = {};

before(async () => {
  assert.ok(fs.existsSync(KYCTL), `${KYCTL} is missing; build it or set KYCTL`);
  world.work = makeWorkDir();
  world.home = path.join(world.work, 'home');
  const tree = path.join(world.work, 'tree');
  world.clientFiles = writeClientTree(tree, BLOB_MIB << 20);
  world.tree = tree;
  const serve = path.join(world.work, 'serve');
  fs.mkdirSync(serve);
  // Level 1: the blob does not compress anyway, and the sanitizer build is slow at higher levels.
  kyctl(['pack', tree, '-o', path.join(serve, 'cliente.tar.zst'), '--level', '1'], process.env);
  world.cdn = startCdn(path.join(world.work, 'cdn'), serve);
  world.env = isolatedEnv(world.home, world.cdn.caFile);

  const config = {
    schemaVersion: 1, clientVersion: CLIENT_VERSION,
    downloadUrl: `https://localhost:${world.cdn.port}/cliente.tar.zst`,
    displayName: DISPLAY_NAME, defaultInstallFolder: 'Ky Arvendel - Cliente E2E', publisher: 'Comunidad Arvendel',
  };
  fs.writeFileSync(path.join(world.work, 'config.json'), JSON.stringify(config));
  fs.copyFileSync(KYCTL, path.join(world.work, 'installer.exe'));
  world.installer = path.join(world.work, 'installer-stamped.exe');
  kyctl(['config', 'stamp', path.join(world.work, 'installer.exe'), '--json', path.join(world.work, 'config.json'),
    '-o', world.installer], process.env);
  world.browser = await launchBrowser({ loopback: true });
});

after(async () => {
  if (world.browser) await world.browser.close();
  await stopCdn(world.cdn);
  if (world.work) fs.rmSync(world.work, { recursive: true, force: true, maxRetries: 5 });
});

// Asserts what every flow must leave true of the page and the relay.
function assertCleanRun(opened, { exit, messages }) {
  assert.deepEqual(messages, [], 'the page showed native messages');
  assert.deepEqual(opened.strays, [], 'the page asked for something outside the relay');
  assert.deepEqual(opened.relay.stats.missing.filter((p) => p !== '/favicon.ico'), [], 'the page asked for files web/ lacks');
  assert.deepEqual(opened.relay.stats.protocolErrors, [], 'the bridge wrote lines outside its protocol');
  assert.deepEqual(opened.errors, [], 'the page threw');
  assert.deepEqual(exit, { code: 0, signal: null }, `the bridge ended badly:\n${opened.relay.stats.stderr}`);
}

test('events of one flush: only the newest progress event of each name is dispatched, every file report in order', () => {
  const p = (n) => ({ event: 'install-progress', payload: n });
  const f = (n) => ({ event: 'fichero-extrayendo', payload: n });
  const u = (n) => ({ event: 'uninstall-progress', payload: n });
  const other = (n) => ({ event: 'other', payload: n });
  const cases = [
    [[], []],
    [[p(1)], [p(1)]],
    [[p(1), p(2), p(3)], [p(3)]],
    [[p(1), f('a'), p(2), f('b')], [f('a'), p(2), f('b')]],
    [[f('a'), p(1), f('b'), u(1), u(2)], [f('a'), p(1), f('b'), u(2)]],
    [[other(1), p(1), other(2), p(2), other(3)], [other(1), other(2), p(2), other(3)]],
  ];
  for (const [batch, kept] of cases) assert.deepEqual(coalesceBatch(batch, COALESCED_EVENTS), kept);
});

// The figures of one run: events per second while they flowed and the
// page's longest frame meanwhile. Printed and written out, never asserted.
async function measure(page, relay, t) {
  const seen = await page.evaluate(() => ({
    batches: window.__ky.batches, received: window.__ky.received, dispatched: window.__ky.dispatched,
    frames: window.__ky.frames, longTasks: window.__ky.longTasks, longTasksUnsupported: window.__ky.longTasksUnsupported,
    answeredAt: window.__ky.calls.find((c) => c.cmd === 'start_installation').answeredAt,
  }));
  const first = seen.batches[0].at;
  const last = seen.batches[seen.batches.length - 1].at;
  const seconds = Math.max(last - first, 1) / 1000;
  const total = (table) => Object.values(table).reduce((a, b) => a + b, 0);
  const gapsOf = (times) => times.slice(1).map((at, i) => at - times[i]);
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] || 0;
  const frames = seen.frames.filter((at) => at >= first && at <= last);
  const gaps = gapsOf(frames);
  const during = seen.longTasks.filter((task) => task.at + task.duration >= first && task.at <= last);
  const round = (x) => Math.round(x * 10) / 10;
  const metrics = {
    blobMiB: BLOB_MIB,
    flushMs: relay.flushMs,
    eventSeconds: round(seconds),
    eventsFromBridge: relay.stats.eventsFromBridge,
    batches: seen.batches.length,
    largestBatch: Math.max(...seen.batches.map((b) => b.size)),
    eventsReceived: seen.received,
    eventsDispatched: seen.dispatched,
    receivedPerSecond: round(total(seen.received) / seconds),
    dispatchedPerSecond: round(total(seen.dispatched) / seconds),
    frames: frames.length,
    longestFrameMs: round(Math.max(0, ...gaps)),
    medianFrameMs: round(median(gaps)),
    // The same page before any event, for scale: headless frames are not
    // always at the display's rate.
    idleMedianFrameMs: round(median(gapsOf(seen.frames.filter((at) => at < first)))),
    longTasks: seen.longTasksUnsupported ? null : during.length,
    longestTaskMs: seen.longTasksUnsupported ? null : round(Math.max(0, ...during.map((task) => task.duration))),
    // Where things happened, in ms after the first event: the answer of
    // start_installation (the page moves to step 4) and each long task.
    answeredAtMs: round(seen.answeredAt - first),
    longTasksAtMs: during.map((task) => [round(task.at - first), round(task.duration)]),
  };
  fs.mkdirSync(path.dirname(METRICS_FILE), { recursive: true });
  fs.writeFileSync(METRICS_FILE, `${JSON.stringify(metrics, null, 2)}\n`);
  t.diagnostic(`page metrics (${METRICS_FILE}): ${JSON.stringify(metrics)}`);
  return metrics;
}

test('clean installation from the welcome step to the finish step, against nginx over TLS', FLOW_LIMIT, async (t) => {
  const chosen = path.join(world.home, 'Juegos', 'Arvendel Ñandú');
  const opened = await openFlowPage(world.browser, { args: ['bridge', '--config-from', world.installer], env: world.env,
    pickFolderAnswers: [chosen] });
  const { page, relay } = opened;
  let closed;
  try {
    // The stamped configuration reached the page, and the default folder
    // lies in the isolated HOME.
    assert.equal(await page.title(), `${DISPLAY_NAME} · Instalador`);
    assert.equal(await text(page, '.sidebar-signature span'), `EPISODIO 3 · CLIENTE ${CLIENT_VERSION}`);
    const defaultFolder = path.join(world.home, 'Juegos', 'Ky Arvendel - Cliente E2E');
    await waitFor(page, (d) => document.getElementById('install-target-input').value === d, defaultFolder);
    await waitFor(page, () => /^Óptimo/.test(document.getElementById('text-disk-status').textContent));

    await page.check('#check-eula');
    await page.click('#btn-next');
    await waitFor(page, () => document.getElementById('step-2').classList.contains('active'));
    await page.click('#btn-browse');
    await page.click('#btn-close-modal');
    await waitFor(page, (c) => document.getElementById('install-target-input').value === c, chosen);
    assert.deepEqual(await page.evaluate(() => window.__ky.pickFolderStarts), [defaultFolder]);

    await page.click('#btn-next');
    await waitFor(page, () => document.getElementById('step-4').classList.contains('active'));
    assert.deepEqual(await page.evaluate(() => window.__ky.callsOf('start_installation')),
      [{ targetPath: chosen, installationMode: 'clean', previousTargetPath: null }]);
    // The final state of the progress view. The percentage is written by
    // events only: the last one reached the page before the answer did.
    assert.equal(await width(page, 'install-bar'), '100%');
    assert.equal(await width(page, 'extract-bar'), '100%');
    assert.equal(await text(page, '#install-percent'), '100%');
    for (const card of ['download-phase-card', 'extract-phase-card']) {
      assert.ok((await classes(page, card)).includes('is-done'), `${card} is not done`);
    }
    const metrics = await measure(page, relay, t);
    const received = Object.values(metrics.eventsReceived).reduce((a, b) => a + b, 0);
    assert.equal(received, relay.stats.eventsFromBridge, 'events went missing between the bridge and the page');

    // The extraction's reports reached the log, one line per report, each
    // naming a file of the package.
    const logged = await page.$$eval('#install-log .log-line', (lines) => lines.map((line) => line.textContent));
    assert.equal(logged[0], '[Sistema] Preparando disco destino...');
    assert.ok(logged.length > 1, 'no file report reached the log');
    for (const line of logged.slice(1)) {
      const name = /^\[OK\] Instalado: (.+)$/.exec(line);
      assert.ok(name && world.clientFiles.includes(name[1].replaceAll('\\', '/')), line);
    }

    // The client on disk: every file of the package, the manifest, no package.
    const installed = listFiles(chosen);
    for (const name of world.clientFiles) {
      assert.ok(installed.includes(name), `${name} was not installed`);
      assert.equal(sha256(path.join(chosen, name)), sha256(path.join(world.tree, name)), `${name} differs`);
    }
    assert.ok(fs.statSync(path.join(chosen, 'Launcher.exe')).mode & 0o100, 'Launcher.exe lost its exec bit');
    assert.deepEqual(installed.filter((name) => name.startsWith('cliente.tar.zst')), []);
    const manifest = JSON.parse(fs.readFileSync(path.join(chosen, 'ky_arvendel_version.json'), 'utf8'));
    assert.equal(manifest.product, 'Ky Arvendel');
    assert.equal(manifest.client_version, CLIENT_VERSION);
    assert.deepEqual(manifest.installed_files.map((name) => name.replaceAll('\\', '/')), world.clientFiles);
    assert.match(kyctl(['registry', 'list'], world.env), new RegExp(`^${REGISTRY_KEY}\\t${DISPLAY_NAME}$`, 'm'));

    // Finalizar starts Launcher.exe and closes the window.
    await page.click('#btn-next');
    await waitFor(page, () => window.__ky.windowOps.includes('close'));
    const status = await text(page, '#launcher-finish-status');
    const pid = /^Launcher\.exe iniciado correctamente \(PID (\d+)\)\.$/.exec(status);
    assert.ok(pid, status);
    const started = path.join(world.home, 'launcher-started.txt');
    await waitUntil(() => fs.existsSync(started) && fs.readFileSync(started, 'utf8').trim() !== '', 10000, 'Launcher.exe');
    assert.equal(fs.readFileSync(started, 'utf8').trim(), pid[1], 'the page shows another process id');
    world.target = chosen;
  } finally {
    closed = await closeFlowPage(opened);
  }
  assertCleanRun(opened, closed);
});

// The folder of the deployed uninstaller, found the way support staff would.
function deployedUninstallerFolder(env) {
  for (const base of [env.LOCALAPPDATA, env.XDG_DATA_HOME]) {
    const uninstallers = path.join(base, 'KyArvendel', 'Uninstallers');
    if (!fs.existsSync(uninstallers)) continue;
    for (const name of fs.readdirSync(uninstallers)) {
      if (fs.existsSync(path.join(uninstallers, name, 'uninstall_config.json'))) return path.join(uninstallers, name);
    }
  }
  return null;
}

test('uninstallation from the confirmation panel to the completion panel leaves nothing behind', FLOW_LIMIT, async () => {
  assert.ok(world.target, 'needs the installation of the previous flow');
  const folder = deployedUninstallerFolder(world.env);
  assert.ok(folder, 'no deployed uninstaller with its uninstall_config.json');
  assert.equal(path.basename(folder), REGISTRY_KEY);
  const shortcut = path.join(world.env.XDG_DESKTOP_DIR, JSON.parse(
    fs.readFileSync(path.join(folder, 'uninstall_config.json'), 'utf8')).desktopShortcut);
  assert.ok(fs.existsSync(shortcut), 'the installation made no desktop shortcut');

  const opened = await openFlowPage(world.browser, { args: ['bridge', '--uninstaller', '--folder', folder], env: world.env });
  const { page } = opened;
  let closed;
  try {
    await waitFor(page, () => !document.getElementById('uninstaller-app').hidden);
    assert.equal(await page.title(), `${DISPLAY_NAME} · Desinstalador`);
    assert.equal(await text(page, '#uninstall-version'), CLIENT_VERSION);
    assert.equal(await text(page, '#uninstall-file-count'), `${world.clientFiles.length} archivos`);
    assert.equal(await text(page, '#uninstall-target-path'), fs.realpathSync(world.target));
    assert.equal(await text(page, '#btn-uninstall-start'), 'Eliminar todo');

    await page.click('#btn-uninstall-start');
    await waitFor(page, () => !document.getElementById('btn-uninstall-finish').hidden);
    assert.deepEqual(await page.evaluate(() => window.__ky.callsOf('start_uninstallation')),
      [{ removeUntrackedData: true, cleanupOrphanedRegistrations: true }]);
    assert.equal(await text(page, '#uninstall-percent'), '100%');
    assert.equal(await width(page, 'uninstall-bar'), '100%');
    assert.match(await text(page, '#uninstall-summary'),
      /^Archivos eliminados: \d+ · Espacio liberado: [\d.]+ [KMG]?B · Archivos conservados: 0$/);
    assert.equal(await text(page, '#uninstall-result-text'),
      'Ky Arvendel fue retirado correctamente. Al finalizar se eliminará también su carpeta de instalación.');
    assert.ok(!fs.existsSync(world.target), 'the client folder is still there');
    assert.ok(!fs.existsSync(shortcut), 'the desktop shortcut is still there');
    assert.doesNotMatch(kyctl(['registry', 'list'], world.env), new RegExp(REGISTRY_KEY));

    await page.click('#btn-uninstall-finish');
    await waitFor(page, () => window.__ky.windowOps.includes('close'));
    assert.deepEqual(await page.evaluate(() => window.__ky.callsOf('finish_uninstallation')), [{}]);
  } finally {
    closed = await closeFlowPage(opened);
  }
  assertCleanRun(opened, closed);

  // The cleanup copy removes the uninstaller's folder on its own time and,
  // as its last step, leaves itself and its private folder to the deletions
  // the next start performs. What stays in HOME is then the per-user key, that list and
  // Launcher.exe's note.
  const pendingDeletions = path.join(world.env.XDG_CONFIG_HOME, 'ky-arvendel', 'pending-deletions');
  await waitUntil(() => !fs.existsSync(folder) && fs.existsSync(pendingDeletions)
    && fs.readFileSync(pendingDeletions, 'utf8').includes('ky-arvendel-uninstaller-cleanup-'), 30000,
  'the cleanup copy to finish');
  // The copy itself waits in its own folder for those deletions.
  const left = listFiles(world.home).filter((name) => !name.startsWith(`tmp${path.sep}ky-arvendel-limpieza-`));
  assert.deepEqual(left, [
    '.config/ky-arvendel/pending-deletions', '.local/share/ky-arvendel/data-protection.key', 'launcher-started.txt',
  ]);
});
