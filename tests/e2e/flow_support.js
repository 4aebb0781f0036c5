'use strict';
// What the whole-flow tests set up around the page: a throwaway HOME, a
// client package, an honest CDN on loopback TLS, a stamped configuration,
// and the page opened on a relay in front of a real `kyctl bridge`.
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRelay } = require('./relay.js');
const { relayInitScript } = require('./relay_ky.js');

const repo = path.resolve(__dirname, '..', '..');
const KYCTL = path.resolve(repo, process.env.KYCTL || 'build/asan/kyctl');

// A HOME of its own with every location the product derives from it, and
// the test CA trusted by the transfer. TMPDIR too: the uninstaller leaves
// its cleanup copy there.
function isolatedEnv(home, caFile) {
  const env = { ...process.env };
  const values = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    XDG_DESKTOP_DIR: path.join(home, 'Desktop'),
    LOCALAPPDATA: path.join(home, 'AppData', 'Local'),
    TMPDIR: path.join(home, 'tmp'),
  };
  for (const [name, value] of Object.entries(values)) {
    fs.mkdirSync(value, { recursive: true, mode: 0o700 });
    env[name] = value;
  }
  env.SSL_CERT_FILE = caFile;
  return env;
}

function kyctl(args, env) {
  return execFileSync(KYCTL, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// The client tree: a Launcher.exe that records its own process id in HOME,
// a few small files (one with a non-ASCII name in a nested folder), enough
// tiny ones for the extraction to report files (it does every 50 entries)
// and one incompressible blob of `blobBytes`, so that the transfer runs long
// enough to send a stream of progress events.
function writeClientTree(dir, blobBytes) {
  const files = {
    'Launcher.exe': '#!/bin/sh\necho "$$" > "$HOME/launcher-started.txt"\n',
    'Datos/config.ini': '[cliente]\nidioma=es\n',
    'Datos/Mapas/ciudad ñandú.map': 'mapa\n'.repeat(200),
    'Léeme.txt': 'Bienvenido a Arvendel.\n',
  };
  for (let i = 0; i < 120; i += 1) files[`Datos/Texturas/textura_${String(i).padStart(3, '0')}.dds`] = `textura ${i}\n`;
  for (const [name, data] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), data);
  }
  fs.chmodSync(path.join(dir, 'Launcher.exe'), 0o755);
  const blob = fs.openSync(path.join(dir, 'Datos/recursos.pak'), 'w');
  for (let left = blobBytes; left > 0; left -= 1 << 20) fs.writeSync(blob, crypto.randomBytes(Math.min(left, 1 << 20)));
  fs.closeSync(blob);
  return [...Object.keys(files), 'Datos/recursos.pak'].sort();
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Every regular file and link under `dir`, relative, sorted.
function listFiles(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => !entry.isDirectory())
    .map((entry) => path.relative(dir, path.join(entry.parentPath || entry.path, entry.name)))
    .sort();
}

// nginx over TLS on a free loopback port serving `root`, started by the
// same shell function the benchmarks use. Answers { port, pid, caFile }.
function startCdn(work, root) {
  fs.mkdirSync(work, { recursive: true });
  const script = 'source bench/lib/loopback.sh && start_loopback_cdn "$1" "$2" </dev/null >/dev/null 2>"$1/start.log"'
    + ' && printf "%s %s\\n" "$port" "$nginx_pid" >"$1/cdn.txt"';
  const run = spawnSync('bash', ['-c', script, 'cdn', work, root], { cwd: repo, stdio: 'ignore' });
  const started = fs.existsSync(path.join(work, 'cdn.txt'));
  if (run.status !== 0 || !started) {
    const log = ['start.log', 'error.log'].map((f) => path.join(work, f)).filter(fs.existsSync)
      .map((f) => fs.readFileSync(f, 'utf8')).join('');
    throw new Error(`the loopback CDN did not start (status ${run.status}): ${log}`);
  }
  const [port, pid] = fs.readFileSync(path.join(work, 'cdn.txt'), 'utf8').trim().split(' ').map(Number);
  return { port, pid, caFile: path.join(work, 'ca.pem') };
}

const gone = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return true;
  }
};

async function stopCdn(cdn) {
  if (!cdn || gone(cdn.pid)) return;
  process.kill(cdn.pid, 'SIGTERM');
  await waitUntil(() => gone(cdn.pid), 10000, 'nginx to stop');
}

// Polls `check` until it holds; for effects of detached processes, which
// the page cannot wait for. Never a measurement.
async function waitUntil(check, limitMs, what) {
  const end = Date.now() + limitMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The page on a relay in front of `kyctl ARGS...`. Any request that leaves
// the relay's origin is refused and recorded in `strays`.
async function openFlowPage(browser, { args, env, pickFolderAnswers = [] }) {
  const relay = await startRelay({ kyctl: KYCTL, args, env, webRoot: path.join(repo, 'web') });
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const strays = [];
  const errors = [];
  try {
    await context.route((url) => url.origin !== relay.origin, (route) => {
      strays.push(route.request().url());
      return route.abort();
    });
    const page = await context.newPage();
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.addInitScript({ content: relayInitScript({ pickFolderAnswers }) });
    await page.goto(`${relay.origin}/index.html`);
    await page.waitForFunction(() => document.body.classList.contains('window-loaded'));
    return { page, context, relay, strays, errors };
  } catch (error) {
    await context.close();
    await relay.close();
    throw error;
  }
}

// Closes the page, then the bridge. Answers how the bridge ended and the
// native messages the page showed.
async function closeFlowPage(opened) {
  const messages = await opened.page.evaluate(() => window.__ky.messages).catch((error) => [`unreadable: ${error}`]);
  await opened.context.close();
  const exit = await opened.relay.close();
  return { exit, messages };
}

function makeWorkDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'ky-e2e-flows-'));
}

module.exports = {
  repo, KYCTL, isolatedEnv, kyctl, writeClientTree, sha256, listFiles, startCdn, stopCdn, waitUntil,
  openFlowPage, closeFlowPage, makeWorkDir,
};
