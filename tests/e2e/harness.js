'use strict';
// Opens the page in Debian's Chromium with the fake shell. The page is served
// from web/ through request interception on a made-up origin; any request
// elsewhere is refused and recorded, so a test can prove the page stays offline.
const fs = require('node:fs');
const path = require('node:path');
const { installFakeKy } = require('./fake_ky.js');

const repo = path.resolve(__dirname, '..', '..');
const webRoot = path.join(repo, 'web');
// The whole Bootstrap, before scripts/fetch-web-vendor trims it for the page.
const fullBootstrap = path.join(repo, 'third_party', 'npm', 'node_modules', 'bootstrap', 'dist', 'css', 'bootstrap.min.css');
const { chromium } = require(path.join(repo, 'third_party', 'npm', 'node_modules', 'playwright-core'));

const ORIGIN = 'http://ky-page.invalid';
// The content policy the shell sends with every file of the page; the page
// must work under it here too, and a violation fails the test.
const CONTENT_POLICY = "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
  + "form-action 'none'; frame-ancestors 'none'";
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.wav': 'audio/wav', '.mp3': 'audio/mpeg', '.woff2': 'font/woff2',
};

// `loopback`: let the page reach 127.0.0.1 (the whole-flow relay); every
// other name still resolves to nothing.
function launchBrowser({ loopback = false } = {}) {
  return chromium.launch({
    executablePath: process.env.KY_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      `--host-resolver-rules=MAP * ~NOTFOUND${loopback ? ', EXCLUDE 127.0.0.1' : ''}`,
      '--no-proxy-server',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-default-apps',
      '--disable-sync',
      '--no-first-run',
      '--mute-audio',
    ],
  });
}

const INSTALLER_MODE = {
  mode: 'install', targetPath: '', version: null, trackedFiles: 0, estimatedSizeBytes: 0,
  hasManifest: false, registrationOnly: false, orphanedRegistrations: 0, createdFolder: false,
};

function defaultAnswers() {
  return {
    get_runtime_installer_info: { ok: {
      clientVersion: '5.1', downloadUrl: 'https://descargas.example/Client_New.tar.zst',
      displayName: 'Ky Arvendel - Episodio 5.1', defaultInstallFolder: 'Ky Arvendel - Cliente 5.1',
      publisher: 'Comunidad Arvendel',
    } },
    get_app_mode: { ok: INSTALLER_MODE },
    check_hardware_profile: { ok: 'HIGH_SPECS' },
    get_default_path: { ok: 'C:\\Juegos\\Ky Arvendel - Cliente 5.1' },
    get_required_space_dynamic: { ok: '2.45 GB' },
    check_disk_space: { ok: 50 },
    check_installed_client: { ok: { installed: false, version: null, currentVersion: '5.1', sameVersion: false } },
    get_update_target_path: { ok: 'C:\\Juegos\\Ky Arvendel - Cliente 5.1 (2)' },
    get_install_target: { ok: {
      targetPath: 'C:\\Juegos\\Ky Arvendel - Cliente 5.1', ownFolder: false,
      sharedFolder: null, sharedFolderText: null, proposedFolder: null,
    } },
    start_installation: { pending: true },
    pause_installation: { ok: null },
    resume_installation: { ok: null },
    abort_app: { pending: true },
    launch_client: { ok: { started: true, processId: 4242, elevated: false } },
    get_installation_state: { ok: { running: false, targetPath: null, progress: 0, speed: '' } },
    wait_installation: { pending: true },
  };
}

// Opens the page; `answers` overrides the default answers command by command.
// `wholeBootstrap` serves the untrimmed stylesheet in place of the page's;
// `deviceScaleFactor` draws it as a display scaled by the system would;
// `dragsNatively` plays a view that moves the window from app-region itself.
async function openPage(browser, {
  answers = {}, withShell = true, pickFolderAnswers = [], reducedMotion = 'no-preference', wholeBootstrap = false,
  viewport = { width: 1180, height: 760 }, deviceScaleFactor = 1, dragsNatively = false,
} = {}) {
  const context = await browser.newContext({ viewport, reducedMotion, deviceScaleFactor });
  const strays = [];
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (!url.startsWith(`${ORIGIN}/`)) {
      strays.push(url);
      return route.abort();
    }
    const relative = decodeURIComponent(new URL(url).pathname).replace(/^\/+/, '');
    const file = wholeBootstrap && relative === 'vendor/bootstrap.min.css' ? fullBootstrap : path.resolve(webRoot, relative);
    if ((file !== fullBootstrap && !file.startsWith(webRoot + path.sep)) || !fs.existsSync(file)) {
      return route.fulfill({ status: 404, body: '' });
    }
    return route.fulfill({
      status: 200,
      contentType: TYPES[path.extname(file)] || 'application/octet-stream',
      headers: { 'Content-Security-Policy': CONTENT_POLICY },
      body: fs.readFileSync(file),
    });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/.test(message.text())) errors.push(message.text());
  });
  await page.addInitScript(installFakeKy, {
    answers: { ...defaultAnswers(), ...answers }, withShell, pickFolderAnswers, dragsNatively,
  });
  await page.goto(`${ORIGIN}/index.html`);
  await page.waitForFunction(() => document.body.classList.contains('window-loaded'));
  return { page, context, strays, errors };
}

// Small reads used by every test.
const text = (page, selector) => page.locator(selector).textContent();
const calls = (page, cmd) => page.evaluate((c) => window.__ky.callsOf(c), cmd);
const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 5000 });

// A screenshot of the page once it stands still. A click leaves the pointer
// over whatever comes next, and may have scrolled the body (which hides its
// overflow) to bring its target into view; fades and other finite
// transitions run to their end, so that no layer is caught mid-way; endless
// animations are stopped for the shot.
async function settledScreenshot(page) {
  await page.mouse.move(0, 0);
  await page.evaluate(() => { document.body.scrollTop = 0; });
  await waitFor(page, () => document.getAnimations().every((a) => a.effect.getComputedTiming().iterations === Infinity
    || a.playState === 'finished'));
  return page.screenshot({ animations: 'disabled' });
}

// The numbers (from 1) of the screens whose two PNG shots differ: in some
// pixel, some channel moves by more than 32. That absorbs the rasteriser's
// last bits (antialiased corners, text on a layer or not); a rule that
// changes a colour or a box moves far more. Worked out in the browser.
async function differingScreens(browser, first, second) {
  const scratch = await browser.newPage();
  try {
    return await scratch.evaluate(async ([a, b]) => {
      const pixels = async (base64) => {
        const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${base64}`)).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        return context.getImageData(0, 0, bitmap.width, bitmap.height);
      };
      const differing = [];
      for (let s = 0; s < Math.max(a.length, b.length); s += 1) {
        if (s >= a.length || s >= b.length) {
          differing.push(s + 1);
          continue;
        }
        const [x, y] = [await pixels(a[s]), await pixels(b[s])];
        let same = x.width === y.width && x.height === y.height;
        for (let i = 0; same && i < x.data.length; i += 1) same = Math.abs(x.data[i] - y.data[i]) <= 32;
        if (!same) differing.push(s + 1);
      }
      return differing;
    }, [first.map((shot) => shot.toString('base64')), second.map((shot) => shot.toString('base64'))]);
  } finally {
    await scratch.close();
  }
}

module.exports = {
  CONTENT_POLICY, launchBrowser, openPage, defaultAnswers, INSTALLER_MODE, text, calls, waitFor, settledScreenshot,
  differingScreens, ORIGIN,
};
