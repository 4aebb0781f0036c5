'use strict';
// The installer wizard's page logic against the fake shell.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, text, calls, waitFor, settledScreenshot, differingScreens } = require('./harness.js');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function withPage(options, body) {
  const opened = await openPage(browser, options);
  try {
    await body(opened.page, opened);
    assert.deepEqual(opened.errors, [], 'the page threw');
  } finally {
    await opened.context.close();
  }
}

const width = (page, id) => page.evaluate((i) => document.getElementById(i).style.width, id);
const classes = (page, id) => page.evaluate((i) => [...document.getElementById(i).classList], id);

async function toStepTwo(page) {
  await page.check('#check-eula');
  await page.click('#btn-next');
  await waitFor(page, () => document.getElementById('step-2').classList.contains('active'));
}

// Walks to step 3 with no client in the folder; start_installation stays pending.
async function toInstalling(page) {
  await toStepTwo(page);
  await page.click('#btn-next');
  await waitFor(page, () => window.__ky.callsOf('start_installation').length === 1
    && window.__ky.listenerCount('install-progress') === 1 && window.__ky.listenerCount('fichero-extrayendo') === 1);
}

async function toFinishStep(page) {
  await toInstalling(page);
  await page.evaluate(() => window.__ky.settle('start_installation', { ok: 'Completado' }));
  await waitFor(page, () => document.getElementById('step-4').classList.contains('active'));
}

// Each screen of a whole installation, drawn with animations stopped.
async function screensOfAnInstallation(options) {
  const screens = [];
  await withPage(options, async (page) => {
    const shoot = async () => screens.push(await settledScreenshot(page));
    await shoot();
    await toStepTwo(page);
    await shoot();
    await page.click('#btn-next');
    await waitFor(page, () => window.__ky.listenerCount('fichero-extrayendo') === 1);
    await page.evaluate(() => {
      window.__ky.emit('install-progress', { progress: 85, speed: '3.20 MB/s' });
      window.__ky.emit('fichero-extrayendo', 'Data/mapa_01.dat');
    });
    await shoot();
    await page.evaluate(() => window.__ky.settle('start_installation', { ok: 'Completado' }));
    await waitFor(page, () => document.getElementById('step-4').classList.contains('active'));
    await shoot();
  });
  return screens;
}

test('the trimmed Bootstrap draws every screen of the wizard as the whole one', async () => {
  const viewport = { width: 1120, height: 720 };  // the installer window's
  const whole = await screensOfAnInstallation({ wholeBootstrap: true, viewport });
  const trimmed = await screensOfAnInstallation({ viewport });
  assert.deepEqual(await differingScreens(browser, whole, trimmed), []);
});

test('start fills the texts from the configuration and the page makes no outside request', async () => {
  await withPage({}, async (page, { strays }) => {
    assert.equal(await page.title(), 'Ky Arvendel - Episodio 5.1 · Instalador');
    assert.equal(await text(page, '#installer-version-title'), 'KY ARVENDEL - EPISODIO 5.1');
    assert.equal(await text(page, '.sidebar-signature span'), 'EPISODIO 3 · CLIENTE 5.1');
    await waitFor(page, () => document.getElementById('text-disk-status').textContent !== 'Calculando...');
    assert.equal(await page.inputValue('#install-target-input'), 'C:\\Juegos\\Ky Arvendel - Cliente 5.1');
    assert.equal(await text(page, '#text-disk-status'), 'Óptimo (50.00 GB libres)');
    assert.deepEqual(await page.evaluate(() => window.__ky.windowOps), ['center', 'show']);
    // The intro plays once per page, not again at the first click.
    await page.click('#eula-content');
    await page.click('#check-eula');
    assert.deepEqual(await page.evaluate(() => window.__ky.sounds.filter((s) => s !== 'button_hover.wav')), ['intro.mp3']);
    assert.deepEqual(strays, []);
  });
});

test('outside the shell the page stays an installer with an empty folder and no requests', async () => {
  await withPage({ withShell: false }, async (page, { strays }) => {
    assert.equal(await page.isVisible('#installer-app'), true);
    assert.equal(await page.isVisible('#uninstaller-app'), false);
    assert.equal(await page.inputValue('#install-target-input'), '');
    assert.equal(await page.title(), 'Instalador del Cliente — KY ARVENDEL');
    // Icons are characters of a local font, present whether or not any font loaded.
    const glyph = await page.evaluate(() => getComputedStyle(document.querySelector('.fa-gavel'), '::before').content);
    assert.equal(glyph, '"⚒"');
    assert.deepEqual(strays, []);
  });
});

test('Next follows the agreement checkbox, also after coming back from step 2', async () => {
  await withPage({}, async (page) => {
    assert.equal(await page.isDisabled('#btn-next'), true);
    await toStepTwo(page);
    assert.equal(await page.isVisible('#btn-back'), true);
    assert.equal((await text(page, '#btn-next')).trim(), 'Instalar');
    await page.click('#btn-back');
    assert.equal(await page.isEnabled('#btn-next'), true);
    await page.uncheck('#check-eula');
    assert.equal(await page.isDisabled('#btn-next'), true);
    assert.deepEqual(await classes(page, 'step-1'), ['step-view', 'active']);
  });
});

test('the footer names each step', async () => {
  const footer = (page) => page.evaluate(() => [
    document.getElementById('footer-state-title').textContent, document.getElementById('footer-state-detail').textContent]);
  await withPage({}, async (page) => {
    assert.deepEqual(await footer(page), ['Preparado para comenzar', 'Revisa y acepta las reglas de la comunidad']);
    await toStepTwo(page);
    assert.deepEqual(await footer(page), ['Destino de instalación', 'Selecciona una carpeta con espacio suficiente']);
    await page.click('#btn-next');
    await waitFor(page, () => document.getElementById('step-3').classList.contains('active'));
    assert.deepEqual(await footer(page), ['Instalación en curso', 'El progreso de descarga se conserva si la conexión se interrumpe']);
    await page.evaluate(() => window.__ky.settle('start_installation', { ok: 'Completado' }));
    await waitFor(page, () => document.getElementById('step-4').classList.contains('active'));
    assert.deepEqual(await footer(page), ['Cliente preparado', 'Finaliza para abrir Launcher.exe']);
  });
});

test('a page that cannot learn its mode carries on as the installer', async () => {
  await withPage({ answers: { get_app_mode: { error: 'Comando desconocido: get_app_mode' } } }, async (page) => {
    assert.equal(await page.isVisible('#installer-app'), true);
    assert.equal(await page.isVisible('#uninstaller-app'), false);
    await waitFor(page, () => document.getElementById('install-target-input').value !== '');
    assert.equal((await calls(page, 'check_hardware_profile')).length, 1);
    assert.deepEqual(await page.evaluate(() => window.__ky.windowOps), ['center', 'show']);
  });
});

test('minimise fades the page out, minimises the window and brings the page back', async () => {
  await withPage({}, async (page) => {
    await page.click('#installer-app .window-btn-minimize');
    assert.equal(await page.evaluate(() => document.body.style.opacity), '0');
    await waitFor(page, () => window.__ky.windowOps.includes('minimize'));
    // Back to the stylesheet's opacity (fading in again), so a later fade-out still works.
    await waitFor(page, () => document.body.style.opacity === '' && getComputedStyle(document.body).opacity === '1');
  });
});

test('a full drive shows Insuficiente and blocks Next until a roomy folder is chosen', async () => {
  await withPage({ pickFolderAnswers: ['D:\\Lleno', 'E:\\Juegos'] }, async (page) => {
    await toStepTwo(page);
    await page.evaluate(() => { window.__ky.answers.check_disk_space = { ok: 1.5 }; });
    await page.click('#btn-browse');
    await waitFor(page, () => document.getElementById('path-modal-overlay').classList.contains('active'));
    assert.deepEqual(await page.evaluate(() => window.__ky.pickFolderStarts), []);
    await page.click('#btn-close-modal');
    await waitFor(page, () => document.getElementById('text-disk-status').textContent.startsWith('Insuficiente'));
    assert.equal(await text(page, '#text-disk-status'), 'Insuficiente (1.50 GB libres)');
    assert.equal(await page.$eval('#text-disk-status', (e) => e.style.color), 'rgb(220, 53, 69)');
    assert.equal(await page.inputValue('#install-target-input'), 'D:\\Lleno');
    assert.equal(await page.isDisabled('#btn-next'), true);

    // Second press: no recommendation dialog, the picker opens at the current folder.
    await page.evaluate(() => { window.__ky.answers.check_disk_space = { ok: 80 }; });
    await page.click('#btn-browse');
    await waitFor(page, () => document.getElementById('text-disk-status').textContent.startsWith('Óptimo'));
    assert.equal(await page.isEnabled('#btn-next'), true);
    assert.deepEqual(await page.evaluate(() => window.__ky.pickFolderStarts), ['C:\\Juegos\\Ky Arvendel - Cliente 5.1', 'D:\\Lleno']);
    const infoAlerts = await page.evaluate(() => window.__ky.sounds.filter((s) => s === 'alert_ok.wav').length);
    assert.equal(infoAlerts, 1);
  });
});

test('the required space compares against 2.45 until a figure is known', async () => {
  const cases = [
    { required: { pending: true }, free: 2.44, status: 'Insuficiente (2.44 GB libres)' },
    { required: { pending: true }, free: 2.45, status: 'Óptimo (2.45 GB libres)' },
    { required: { error: 'sin sondeo' }, free: 2.4, status: 'Insuficiente (2.40 GB libres)', shown: '2.45 GB' },
    { required: { ok: '10.50 GB' }, free: 9.99, status: 'Insuficiente (9.99 GB libres)', shown: '10.50 GB' },
    { required: { ok: '0 GB' }, free: 2.0, status: 'Insuficiente (2.00 GB libres)', shown: '0 GB' },
  ];
  for (const c of cases) {
    await withPage({ answers: { get_required_space_dynamic: c.required, check_disk_space: { ok: c.free } } }, async (page) => {
      await toStepTwo(page);
      await waitFor(page, (s) => document.getElementById('text-disk-status').textContent === s, c.status);
      if (c.shown) assert.equal(await text(page, '#text-required-space'), c.shown);
    });
  }
});

test('a detected client offers repair or a clean update with the right folders', async () => {
  const chosen = 'C:\\Juegos\\Ky Arvendel - Cliente 5.1';
  const proposed = 'C:\\Juegos\\Ky Arvendel - Cliente 5.1 (2)';
  const cases = [
    {
      info: { installed: true, version: '5.1', currentVersion: '5.1', sameVersion: true },
      title: 'Reparación limpia 5.1', primary: 'Borrar y reinstalar', action: 'Borrar y reinstalar la misma versión',
      warning: 'Se eliminará TODO el contenido de esta carpeta, incluidos archivos personales y configuraciones. El borrado comenzará solamente después de completar la descarga.',
      help: 'Presiónalo solo si aceptas borrar esa instalación y volver a instalarla desde cero.',
      shownTarget: chosen, args: { targetPath: chosen, installationMode: 'repair', previousTargetPath: chosen },
    },
    {
      info: { installed: true, version: '4.9', currentVersion: '5.1', sameVersion: false },
      title: 'Actualización limpia disponible', primary: 'Instalar actualización', action: 'Instalar 5.1 en una carpeta nueva',
      text: 'Se detectó Ky Arvendel 4.9. Se instalará la versión 5.1.',
      warning: `La carpeta anterior se conservará sin cambios: ${chosen}`,
      help: 'Presiónalo para instalar la actualización limpia y conservar el cliente anterior.',
      shownTarget: proposed, args: { targetPath: proposed, installationMode: 'update', previousTargetPath: chosen },
    },
    {
      info: { installed: true, version: null, currentVersion: '5.1', sameVersion: false },
      title: 'Cliente anterior detectado', primary: 'Instalar actualización', action: 'Instalar 5.1 en una carpeta nueva',
      text: 'La instalación encontrada no informa su versión. Se instalará Ky Arvendel 5.1.',
      warning: `La carpeta anterior se conservará sin cambios: ${chosen}`,
      help: 'Presiónalo para crear una instalación limpia y conservar el cliente anterior.',
      shownTarget: proposed, args: { targetPath: proposed, installationMode: 'update', previousTargetPath: chosen },
    },
  ];
  for (const c of cases) {
    await withPage({ answers: { check_installed_client: { ok: c.info } } }, async (page) => {
      await toStepTwo(page);
      await page.click('#btn-next');
      await waitFor(page, () => document.getElementById('overwrite-modal-overlay').classList.contains('active'));
      assert.equal(await text(page, '#overwrite-modal-title'), c.title);
      assert.equal(await text(page, '#btn-overwrite-yes'), c.primary);
      assert.equal(await text(page, '#overwrite-action'), c.action);
      assert.equal(await text(page, '#overwrite-target-path'), c.shownTarget);
      if (c.text) assert.equal(await text(page, '#overwrite-modal-text'), c.text);
      assert.equal(await text(page, '#overwrite-warning'), c.warning);
      assert.equal(await text(page, '#overwrite-primary-help'), c.help);
      await page.click('#btn-overwrite-yes');
      await waitFor(page, () => window.__ky.callsOf('start_installation').length === 1);
      assert.deepEqual(await calls(page, 'start_installation'), [c.args]);
    });
  }
});

test('"Elegir otra carpeta" closes the decision and opens the picker at the folder, staying on step 2', async () => {
  const answers = { check_installed_client: { ok: { installed: true, version: '5.1', currentVersion: '5.1', sameVersion: true } } };
  await withPage({ answers, pickFolderAnswers: ['E:\\Otra'] }, async (page) => {
    await toStepTwo(page);
    await page.click('#btn-next');
    await waitFor(page, () => document.getElementById('overwrite-modal-overlay').classList.contains('active'));
    await page.click('#btn-overwrite-no');
    await waitFor(page, () => document.getElementById('install-target-input').value === 'E:\\Otra');
    assert.equal(await page.evaluate(() => document.getElementById('overwrite-modal-overlay').classList.contains('active')), false);
    assert.equal(await page.evaluate(() => document.getElementById('path-modal-overlay').classList.contains('active')), false);
    assert.deepEqual(await page.evaluate(() => window.__ky.pickFolderStarts), ['C:\\Juegos\\Ky Arvendel - Cliente 5.1']);
    assert.deepEqual(await classes(page, 'step-2'), ['step-view', 'active']);
    // The next detection starts from a clean plan for the new folder.
    await page.evaluate(() => { window.__ky.answers.check_installed_client = { ok: { installed: false } }; });
    await page.click('#btn-next');
    await waitFor(page, () => window.__ky.callsOf('start_installation').length === 1);
    assert.deepEqual(await calls(page, 'start_installation'),
      [{ targetPath: 'E:\\Otra', installationMode: 'clean', previousTargetPath: null }]);
  });
});

test('a failed detection keeps the wizard on step 2; only a missing update folder says why', async () => {
  const cases = [
    // Said only in the console, which is how the test knows it is over.
    { answers: { check_installed_client: { error: 'Acceso denegado' } }, messages: [], warning: 'check_installed_client falló:' },
    {
      answers: {
        check_installed_client: { ok: { installed: true, version: '4.0', currentVersion: '5.1', sameVersion: false } },
        get_update_target_path: { error: 'No hay nombres libres' },
      },
      messages: ['No se pudo preparar una carpeta limpia para la actualización.\nMotivo: No hay nombres libres'],
      errorAlert: true,
    },
  ];
  for (const c of cases) {
    await withPage({ answers: c.answers }, async (page) => {
      await toStepTwo(page);
      const warned = c.warning && page.waitForEvent('console',
        { predicate: (m) => m.type() === 'warning' && m.text().startsWith(c.warning), timeout: 5000 });
      await page.click('#btn-next');
      await waitFor(page, () => window.__ky.callsOf('check_installed_client').length === 1);
      if (c.messages.length) await waitFor(page, () => window.__ky.messages.length === 1);
      if (warned) await warned;
      assert.deepEqual(await page.evaluate(() => window.__ky.messages), c.messages);
      assert.equal(await page.evaluate(() => window.__ky.sounds.includes('alert_error.wav')), Boolean(c.errorAlert));
      assert.equal(await page.evaluate(() => document.getElementById('overwrite-modal-overlay').classList.contains('active')), false);
      assert.deepEqual(await classes(page, 'step-2'), ['step-view', 'active']);
      assert.equal(await page.isEnabled('#btn-next'), true);
      assert.deepEqual(await calls(page, 'start_installation'), []);
    });
  }
});

test('overall progress splits into the download and extraction bars', async () => {
  const cases = [
    { progress: 35, download: '50%', extract: '0%', percent: '35%', status: 'Descargando el Continente ARVENDEL', downloadDone: false },
    { progress: 70, download: '100%', extract: '0%', percent: '70%', status: 'Instalando Ficheros del Continente ARVENDEL', downloadDone: true },
    { progress: 85, download: '100%', extract: '50%', percent: '85%', status: 'Instalando Ficheros del Continente ARVENDEL', downloadDone: true },
    { progress: 120, download: '100%', extract: '100%', percent: '100%', status: 'Instalando Ficheros del Continente ARVENDEL', downloadDone: true },
    { progress: 'x', download: '0%', extract: '0%', percent: '0%', status: 'Descargando el Continente ARVENDEL', downloadDone: false },
  ];
  await withPage({}, async (page) => {
    await toInstalling(page);
    assert.equal(await text(page, '#install-file-name'), 'Conectando con Cloudflare...');
    for (const c of cases) {
      // A fresh page state per case would hide that later events must also lower the bars.
      await page.evaluate((p) => window.__ky.emit('install-progress', { progress: p, speed: '3.20 MB/s' }), c.progress);
      assert.equal(await width(page, 'install-bar'), c.download, `download bar at ${c.progress}`);
      assert.equal(await width(page, 'extract-bar'), c.extract, `extraction bar at ${c.progress}`);
      assert.equal(await text(page, '#install-percent'), c.percent);
      assert.equal(await text(page, '#install-status-text'), c.status);
      assert.equal(await text(page, '#install-speed-text'), '3.20 MB/s');
      if (c.downloadDone) assert.ok((await classes(page, 'download-phase-card')).includes('is-done'));
    }
    assert.ok((await classes(page, 'extract-phase-card')).includes('is-done'), 'done from 99 on');
  });
});

// What the page costs per event, uncoalesced, and how long its frames get
// when every frame brings a full batch. Reported, never asserted: the
// figures depend on the machine.
test('a flood of progress events ends at the last state the page was sent', async (t) => {
  await withPage({}, async (page) => {
    await toInstalling(page);
    const figures = await page.evaluate(async () => {
      const count = 20000;
      const start = performance.now();
      for (let i = 1; i <= count; i++) {
        window.__ky.emit('install-progress', { progress: (i / count) * 69, speed: `${i} MB/s` });
        if (i % 40 === 0) window.__ky.emit('fichero-extrayendo', `Data/recurso_${i}.txt`);
      }
      const uncoalescedPerSecond = Math.round(count / ((performance.now() - start) / 1000));

      // One second of frames, each bringing 200 progress events and a file.
      const gaps = [];
      let last = performance.now();
      const end = last + 1000;
      let sent = 0;
      await new Promise((done) => {
        const frame = (now) => {
          gaps.push(now - last);
          last = now;
          for (let i = 0; i < 200; i++) {
            sent += 1;
            window.__ky.emit('install-progress', { progress: 70 + (sent % 29), speed: '' });
          }
          window.__ky.emit('fichero-extrayendo', `Data/recurso_${sent}.txt`);
          if (now < end) requestAnimationFrame(frame); else done();
        };
        requestAnimationFrame(frame);
      });
      window.__ky.emit('install-progress', { progress: 100, speed: 'fin' });
      gaps.sort((a, b) => a - b);
      return {
        uncoalescedPerSecond,
        framedEventsPerSecond: Math.round(sent),
        frames: gaps.length,
        medianFrameMs: Math.round(gaps[Math.floor(gaps.length / 2)] * 10) / 10,
        longestFrameMs: Math.round(gaps[gaps.length - 1] * 10) / 10,
      };
    });
    t.diagnostic(`page under an event flood: ${JSON.stringify(figures)}`);
    assert.equal(await width(page, 'install-bar'), '100%');
    assert.equal(await width(page, 'extract-bar'), '100%');
    assert.equal(await text(page, '#install-percent'), '100%');
    assert.equal(await text(page, '#install-speed-text'), 'fin');
  });
});

test('the file line keeps the last 37 characters of long paths and the log shows names literally', async () => {
  const long = `datos/${'a'.repeat(44)}/final.pak`; // 60 characters
  const exact = 'b'.repeat(40);
  const markup = 'mapas/<img src=x onerror="window.__pwned=1">&amp;.txt';
  await withPage({}, async (page) => {
    await toInstalling(page);
    assert.equal(long.length, 60);
    await page.evaluate((p) => window.__ky.emit('fichero-extrayendo', p), long);
    assert.equal(await text(page, '#install-file-name'), `Instalando: ...${long.slice(-37)}`);
    await page.evaluate((p) => window.__ky.emit('fichero-extrayendo', p), exact);
    assert.equal(await text(page, '#install-file-name'), `Instalando: ${exact}`);
    await page.evaluate((p) => window.__ky.emit('fichero-extrayendo', p), markup);

    const lines = await page.$$eval('#install-log > div', (divs) => divs.map((d) => d.textContent));
    assert.deepEqual(lines, [
      '[Sistema] Preparando disco destino...',
      `[OK] Instalado: ${long}`,
      `[OK] Instalado: ${exact}`,
      `[OK] Instalado: ${markup}`,
    ]);
    assert.equal(await page.$$eval('#install-log img', (imgs) => imgs.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.ok((await classes(page, 'extract-phase-card')).includes('is-active'));
  });
});

test('the cancel prompt pauses only a running transfer and never undoes a user pause', async () => {
  await withPage({}, async (page) => {
    await toInstalling(page);

    // Not paused: the prompt pauses, "Continuar" resumes.
    await page.click('#btn-cancel');
    await waitFor(page, () => document.getElementById('cancel-modal-overlay').classList.contains('active'));
    assert.equal(await text(page, '#install-status-text'), 'Instalación en espera de confirmación');
    assert.equal(await page.isDisabled('#btn-pause'), true);
    await page.click('#btn-abort-no');
    await waitFor(page, () => window.__ky.callsOf('resume_installation').length === 1);
    assert.equal((await calls(page, 'pause_installation')).length, 1);
    assert.equal(await text(page, '.btn-pause-label'), 'Pausar');

    // Paused by the user: the prompt neither pauses again nor resumes.
    await page.click('#btn-pause');
    await waitFor(page, () => document.querySelector('.btn-pause-label').textContent === 'Reanudar');
    assert.equal(await text(page, '#install-status-text'), 'Instalación pausada');
    await page.click('#btn-cancel');
    await page.click('#btn-abort-no');
    assert.equal((await calls(page, 'pause_installation')).length, 2);
    assert.equal((await calls(page, 'resume_installation')).length, 1);
    assert.equal(await text(page, '.btn-pause-label'), 'Reanudar');
    assert.equal(await page.getAttribute('#btn-pause', 'aria-pressed'), 'true');
    assert.ok((await classes(page, 'btn-pause')).includes('is-paused'));
    assert.equal(await text(page, '#install-status-text'), 'Instalación pausada');
    assert.equal(await page.isEnabled('#btn-pause'), true);
    // A paused page keeps its status line while progress still trickles in.
    await page.evaluate(() => window.__ky.emit('install-progress', { progress: 40, speed: '' }));
    assert.equal(await text(page, '#install-status-text'), 'Instalación pausada');
  });
});

test('pause and resume: the button follows the answers, a refusal tells the user and leaves it usable', async () => {
  const cases = [
    { refused: 'pause_installation', clicks: 1, message: 'No se pudo pausar la instalación.\n\nbandera ocupada', label: 'Pausar', status: 'Descargando el Continente ARVENDEL' },
    { refused: 'resume_installation', clicks: 2, message: 'No se pudo reanudar la instalación.\n\nbandera ocupada', label: 'Reanudar', status: 'Instalación pausada' },
    { refused: null, clicks: 2, label: 'Pausar', status: 'Descargando el Continente ARVENDEL' },
  ];
  for (const c of cases) {
    const answers = c.refused ? { [c.refused]: { error: 'bandera ocupada' } } : {};
    await withPage({ answers }, async (page) => {
      await toInstalling(page);
      for (let i = 0; i < c.clicks; i++) {
        await page.click('#btn-pause');
        await waitFor(page, (n) => window.__ky.callsOf('pause_installation').length + window.__ky.callsOf('resume_installation').length === n
          && !document.getElementById('btn-pause').disabled, i + 1);
      }
      if (c.message) {
        await waitFor(page, () => window.__ky.messages.length === 1);
        assert.deepEqual(await page.evaluate(() => window.__ky.messages), [c.message]);
        assert.ok(await page.evaluate(() => window.__ky.sounds.includes('alert_error.wav')));
      }
      assert.equal(await text(page, '.btn-pause-label'), c.label, String(c.refused));
      assert.equal(await text(page, '#install-status-text'), c.status);
      assert.equal(await page.isEnabled('#btn-pause'), true);
    });
  }
});

test('confirming the cancel fades out and aborts with the folder', async () => {
  await withPage({}, async (page) => {
    await toInstalling(page);
    await page.click('#btn-cancel');
    await page.click('#btn-abort-yes');
    assert.ok(await page.evaluate(() => document.body.classList.contains('window-closing')));
    await waitFor(page, () => window.__ky.callsOf('abort_app').length === 1);
    assert.deepEqual(await calls(page, 'abort_app'), [{ targetPath: 'C:\\Juegos\\Ky Arvendel - Cliente 5.1' }]);
  });
});

test('a failed installation shows the error and leaves only Cancel', async () => {
  await withPage({}, async (page) => {
    await toInstalling(page);
    await page.evaluate(() => window.__ky.settle('start_installation', { error: 'Sin conexión con el servidor' }));
    await waitFor(page, () => document.getElementById('install-status-text').textContent.startsWith('ERROR'));
    assert.equal(await text(page, '#install-status-text'), 'ERROR CRÍTICO: Sin conexión con el servidor');
    assert.ok((await classes(page, 'install-status-text')).includes('text-danger'));
    assert.deepEqual(await Promise.all(['#btn-pause', '#btn-next', '#btn-back', '#btn-cancel'].map((s) => page.isVisible(s))),
      [false, false, false, true]);
    assert.equal(await page.evaluate(() => window.__ky.listenerCount('install-progress')), 0);
  });
});

test('a finished installation reaches step 4 and starts the client on Finalizar', async () => {
  await withPage({ answers: { launch_client: { ok: { started: true, processId: 512, elevated: true } } } }, async (page) => {
    await toFinishStep(page);
    assert.ok(await page.evaluate(() => window.__ky.sounds.includes('button_click.wav')));
    assert.equal((await text(page, '#btn-next')).trim(), 'Finalizar');
    assert.equal(await page.isVisible('#btn-cancel'), false);
    await page.click('#btn-next');
    await waitFor(page, () => window.__ky.windowOps.includes('close'));
    assert.equal(await text(page, '#launcher-finish-status'), 'Launcher.exe iniciado con permisos de administrador (PID 512).');
    assert.deepEqual(await calls(page, 'launch_client'), [{ targetPath: 'C:\\Juegos\\Ky Arvendel - Cliente 5.1' }]);
  });
});

test('a failed client start keeps the installer open and the retry starts it', async () => {
  await withPage({ answers: { launch_client: { error: 'Acceso denegado. (os error 5)' } } }, async (page) => {
    await toFinishStep(page);
    // The header close button finishes exactly like Finalizar.
    await page.click('#installer-app .window-btn-close');
    await waitFor(page, () => window.__ky.messages.length === 1);
    assert.equal(await page.evaluate(() => window.__ky.messages[0]), [
      '⚠️ No se pudo abrir Launcher.exe.',
      'Motivo: Acceso denegado. (os error 5)',
      'Ruta verificada: C:\\Juegos\\Ky Arvendel - Cliente 5.1\\Launcher.exe',
      'El instalador seguirá abierto para que puedas reintentar.',
    ].join('\n\n'));
    assert.equal((await text(page, '#btn-next')).trim(), 'Reintentar Launcher.exe');
    assert.equal(await page.isEnabled('#btn-next'), true);
    assert.equal(await text(page, '#launcher-finish-status'), 'No se pudo iniciar Launcher.exe. El instalador permanecerá abierto.');
    assert.equal(await page.evaluate(() => window.__ky.windowOps.includes('close')), false);

    // Started but without a process id: not confirmed.
    await page.evaluate(() => { window.__ky.answers.launch_client = { ok: { started: true, processId: 0, elevated: false } }; });
    await page.click('#btn-next');
    await waitFor(page, () => window.__ky.messages.length === 2);
    assert.match(await page.evaluate(() => window.__ky.messages[1]), /Motivo: Windows no confirmó el inicio del proceso\./);

    await page.evaluate(() => { window.__ky.answers.launch_client = { ok: { started: true, processId: 77, elevated: false } }; });
    await page.click('#btn-next');
    await waitFor(page, () => window.__ky.windowOps.includes('close'));
    assert.equal(await text(page, '#launcher-finish-status'), 'Launcher.exe iniciado correctamente (PID 77).');
    assert.equal((await calls(page, 'launch_client')).length, 3);
  });
});

test('low-specs mode stops every animation and hides the emblem, embers and particles', async () => {
  await withPage({ answers: { check_hardware_profile: { ok: 'LOW_SPECS' } } }, async (page) => {
    await waitFor(page, () => document.body.classList.contains('low-specs-mode'));
    const look = await page.evaluate(() => ({
      emblemHidden: document.querySelector('.forging-portal-wrapper').hidden,
      ember: getComputedStyle(document.querySelector('.ember-1')).display,
      particles: getComputedStyle(document.querySelector('.arvendel-particles')).display,
      logoAnimation: getComputedStyle(document.querySelector('.sidebar-logo')).animationName,
      cardBackground: getComputedStyle(document.querySelector('.installer-window')).backgroundColor,
    }));
    assert.deepEqual(look, {
      emblemHidden: true, ember: 'none', particles: 'none', logoAnimation: 'none', cardBackground: 'rgb(3, 10, 16)',
    });
  });
});

test('reduced motion hides the particles and stops the bar shine and the logo', async () => {
  await withPage({ reducedMotion: 'reduce' }, async (page) => {
    const look = await page.evaluate(() => ({
      particles: getComputedStyle(document.querySelector('.arvendel-particles')).display,
      shine: getComputedStyle(document.getElementById('install-bar'), '::after').animationName,
      logo: getComputedStyle(document.querySelector('.sidebar-logo')).animationName,
    }));
    assert.deepEqual(look, { particles: 'none', shine: 'none', logo: 'none' });
  });
  await withPage({}, async (page) => {
    const logo = await page.evaluate(() => getComputedStyle(document.querySelector('.sidebar-logo')).animationName);
    assert.equal(logo, 'logo-rise');
  });
});

test('a press on a drag region moves the window; exempt elements and controls do not', async () => {
  const cases = [
    ['.installer-sidebar', true], ['#step-1 .section-label', true], ['#drag-header .header-title', true],
    ['#eula-content', false], ['#installer-app .installer-footer', false], ['#btn-cancel', false], ['#check-eula', false],
  ];
  await withPage({}, async (page) => {
    for (const [selector, drags] of cases) {
      await page.evaluate(() => { window.__ky.windowOps.length = 0; });
      await page.locator(selector).dispatchEvent('mousedown', { button: 0 });
      const ops = await page.evaluate(() => window.__ky.windowOps.slice());
      assert.deepEqual(ops, drags ? ['startDragging'] : [], selector);
    }
  });
});

test('where the view drags by itself, the drag regions are app-region drag, their controls no-drag, and no drag is asked', async () => {
  const cases = [
    ['.installer-sidebar', 'drag'], ['#step-1 .section-label', 'drag'], ['#drag-header .header-title', 'drag'],
    ['#eula-content', 'no-drag'], ['#installer-app .installer-footer', 'no-drag'], ['#btn-cancel', 'no-drag'],
    ['#check-eula', 'no-drag'], ['#btn-browse', 'no-drag'],
  ];
  await withPage({ dragsNatively: true }, async (page) => {
    await page.evaluate(() => { window.__ky.windowOps.length = 0; });
    for (const [selector, region] of cases) {
      // The region a press falls in: the nearest box that says drag or no-drag.
      const found = await page.locator(selector).evaluate((element) => {
        for (let at = element; at; at = at.parentElement) {
          const region = getComputedStyle(at).webkitAppRegion;
          if (region === 'drag' || region === 'no-drag') return region;
        }
        return 'none';
      });
      assert.equal(found, region, selector);
      await page.locator(selector).dispatchEvent('mousedown', { button: 0 });
    }
    assert.deepEqual(await page.evaluate(() => window.__ky.windowOps.slice()), []);
  });
});

test('after a failed installation Cancel then Continuar keeps the error and sends nothing to the ended run', async () => {
  await withPage({}, async (page) => {
    await toInstalling(page);
    await page.evaluate(() => window.__ky.settle('start_installation', { error: 'Sin conexión con el servidor' }));
    await waitFor(page, () => document.getElementById('install-status-text').textContent.startsWith('ERROR'));
    await page.click('#btn-cancel');
    await waitFor(page, () => document.getElementById('cancel-modal-overlay').classList.contains('active'));
    assert.equal(await text(page, '#install-status-text'), 'ERROR CRÍTICO: Sin conexión con el servidor');
    await page.click('#btn-abort-no');
    await waitFor(page, () => !document.getElementById('cancel-modal-overlay').classList.contains('active'));
    assert.equal(await text(page, '#install-status-text'), 'ERROR CRÍTICO: Sin conexión con el servidor');
    assert.ok((await classes(page, 'install-status-text')).includes('text-danger'));
    assert.deepEqual(await calls(page, 'pause_installation'), []);
    assert.deepEqual(await calls(page, 'resume_installation'), []);
    assert.equal(await page.isVisible('#btn-pause'), false);
  });
});

test('a pause still unanswered when the cancel prompt opens is kept after Continuar', async () => {
  // The pause answer arrives while the prompt is open, or only after Continuar.
  for (const answerAfterContinuar of [false, true]) {
    await withPage({ answers: { pause_installation: { pending: true } } }, async (page) => {
      await toInstalling(page);
      await page.click('#btn-pause');
      await waitFor(page, () => window.__ky.pending.some((p) => p.cmd === 'pause_installation'));
      await page.click('#btn-cancel');
      await waitFor(page, () => document.getElementById('cancel-modal-overlay').classList.contains('active'));
      const settlePauses = () => page.evaluate(() => {
        while (window.__ky.pending.some((p) => p.cmd === 'pause_installation')) {
          window.__ky.settle('pause_installation', { ok: null });
        }
      });
      if (!answerAfterContinuar) await settlePauses();
      await page.click('#btn-abort-no');
      if (answerAfterContinuar) await settlePauses();
      await waitFor(page, () => !document.getElementById('btn-pause').disabled);
      await settlePauses();
      assert.equal(await text(page, '.btn-pause-label'), 'Reanudar');
      assert.deepEqual(await calls(page, 'resume_installation'), [], `answer after Continuar: ${answerAfterContinuar}`);
      assert.equal(await text(page, '#install-status-text'), 'Instalación pausada');
      assert.equal(await page.getAttribute('#btn-pause', 'aria-pressed'), 'true');
    });
  }
});

test('an open dialog holds the keyboard: the page behind is inert and the dialog has the focus', async () => {
  const cases = [
    { name: 'recommendation', overlay: 'path-modal-overlay', open: async (page) => { await toStepTwo(page); await page.click('#btn-browse'); } },
    { name: 'cancel', overlay: 'cancel-modal-overlay', open: (page) => page.click('#btn-cancel') },
    {
      name: 'decision', overlay: 'overwrite-modal-overlay',
      open: async (page) => { await toStepTwo(page); await page.click('#btn-next'); },
      answers: { check_installed_client: { ok: { installed: true, version: '5.1', currentVersion: '5.1', sameVersion: true } } },
    },
  ];
  for (const c of cases) {
    await withPage({ answers: c.answers || {} }, async (page) => {
      await c.open(page);
      await waitFor(page, (id) => document.getElementById(id).classList.contains('active'), c.overlay);
      const inside = () => page.evaluate((id) => document.getElementById(id).contains(document.activeElement), c.overlay);
      await waitFor(page, (id) => document.getElementById(id).contains(document.activeElement), c.overlay);
      assert.equal(await page.evaluate(() => document.getElementById('installer-app').inert), true, c.name);
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        assert.equal(await inside(), true, `${c.name}: Tab ${i + 1} left the dialog`);
      }
    });
  }
  // Enter while the decision dialog is open never reaches "Instalar" again.
  const answers = { check_installed_client: { ok: { installed: true, version: '5.1', currentVersion: '5.1', sameVersion: true } } };
  await withPage({ answers }, async (page) => {
    await toStepTwo(page);
    await page.click('#btn-next');
    await waitFor(page, () => document.getElementById('overwrite-modal-overlay').classList.contains('active'));
    await page.keyboard.press('Enter');
    // Enter answers the dialog with its safe choice, which has the focus: it
    // closes and the folder picker opens; nothing else was started.
    await waitFor(page, () => !document.getElementById('overwrite-modal-overlay').classList.contains('active')
      && window.__ky.pickFolderStarts.length === 1);
    assert.equal((await calls(page, 'check_installed_client')).length, 1);
  });
});

test('a folder holding other things: the field shows the folder of its own before the installation starts', async () => {
  const own = 'C:\\Juegos\\Ky Arvendel - Cliente 5.1';
  const answers = {
    get_default_path: { ok: 'C:\\Juegos' },
    get_install_target: { ok: {
      targetPath: own, ownFolder: true, sharedFolder: null, sharedFolderText: null, proposedFolder: null,
    } },
  };
  await withPage({ answers }, async (page) => {
    await toStepTwo(page);
    await waitFor(page, () => document.getElementById('install-target-input').value === 'C:\\Juegos');
    await page.click('#btn-next');
    await waitFor(page, () => window.__ky.callsOf('start_installation').length === 1);
    assert.equal(await page.inputValue('#install-target-input'), own);
    const messages = await page.evaluate(() => window.__ky.messages);
    assert.ok(messages.some((m) => m.includes(`Ky Arvendel se instalará en su propia carpeta: ${own}`)), messages.join('|'));
    assert.deepEqual((await calls(page, 'get_install_target'))[0], { targetPath: 'C:\\Juegos', installationMode: 'clean' });
    assert.deepEqual((await calls(page, 'check_installed_client')).at(-1), { targetPath: own });
    assert.equal((await calls(page, 'start_installation'))[0].targetPath, own);
  });
});

test('a folder others can change: the player chooses explicitly, and only "continue" sends the acknowledgement', async () => {
  const chosen = 'C:\\Juegos\\Ky Arvendel - Cliente 5.1';
  const proposed = 'C:\\Users\\Ana\\Ky Arvendel - Cliente 5.1';
  const shared = { get_install_target: { ok: {
    targetPath: chosen, ownFolder: false, sharedFolder: 'C:\\Juegos',
    sharedFolderText: 'Otras cuentas de este equipo pueden modificar la carpeta C:\\Juegos.', proposedFolder: proposed,
  } } };
  for (const [choice, expected] of [
    ['#btn-overwrite-keep', { targetPath: chosen, allowSharedFolder: true }],
    ['#btn-overwrite-yes', { targetPath: proposed, allowSharedFolder: undefined }],
  ]) {
    await withPage({ answers: shared }, async (page) => {
      await toStepTwo(page);
      await page.click('#btn-next');
      await waitFor(page, () => !document.getElementById('overwrite-modal-overlay').inert);
      assert.equal(await text(page, '#overwrite-modal-text'), 'Otras cuentas de este equipo pueden modificar la carpeta C:\\Juegos.');
      assert.equal(await text(page, '#overwrite-target-path'), proposed);
      assert.deepEqual(await calls(page, 'start_installation'), [], 'nothing starts before the answer');
      await page.click(choice);
      await waitFor(page, () => window.__ky.callsOf('start_installation').length === 1);
      const [request] = await calls(page, 'start_installation');
      assert.equal(request.targetPath, expected.targetPath);
      assert.equal(request.allowSharedFolder, expected.allowSharedFolder);
    });
  }
});

test('a page loaded again while its installation runs follows that one to its end and never starts another', async () => {
  const running = { running: true, targetPath: 'C:\\Juegos\\Igual', progress: 42, speed: '3.00 MB/s' };
  await withPage({ answers: { get_installation_state: { ok: running } } }, async (page) => {
    await waitFor(page, () => document.getElementById('step-3').classList.contains('active')
      && window.__ky.callsOf('wait_installation').length === 1 && window.__ky.listenerCount('install-progress') === 1);
    assert.equal(await page.inputValue('#install-target-input'), 'C:\\Juegos\\Igual');
    assert.notEqual(await text(page, '#install-percent'), '0%');
    assert.equal(await text(page, '#install-speed-text'), '3.00 MB/s');
    await page.evaluate(() => window.__ky.emit('install-progress', { progress: 90, speed: '4.00 MB/s' }));
    assert.equal(await text(page, '#install-speed-text'), '4.00 MB/s');
    await page.evaluate(() => window.__ky.settle('wait_installation', { ok: 'Completado' }));
    await waitFor(page, () => document.getElementById('step-4').classList.contains('active'));
    await page.click('#btn-next');
    await waitFor(page, () => window.__ky.callsOf('launch_client').length === 1);
    assert.deepEqual(await calls(page, 'launch_client'), [{ targetPath: 'C:\\Juegos\\Igual' }]);
    assert.deepEqual(await calls(page, 'start_installation'), []);
  });
});

test('a page loaded again after its installation failed shows the failure', async () => {
  const running = { running: true, targetPath: 'C:\\Juegos\\Igual', progress: 10, speed: '' };
  await withPage({ answers: { get_installation_state: { ok: running }, wait_installation: { error: 'Sin red.' } } },
    async (page) => {
      await waitFor(page, () => document.getElementById('install-status-text').textContent.includes('Sin red.'));
      assert.ok(await page.evaluate(() => document.getElementById('step-3').classList.contains('active')));
      assert.deepEqual(await calls(page, 'start_installation'), []);
    });
});

test('a window smaller than the wizard (a small screen, large text) scales the whole card down to fit it', async () => {
  for (const viewport of [{ width: 1000, height: 600 }, { width: 1120, height: 560 }]) {
    await withPage({ viewport }, async (page) => {
      const fits = await page.evaluate(() => {
        const inside = (id) => {
          const box = document.getElementById(id).getBoundingClientRect();
          return box.right <= window.innerWidth + 1 && box.bottom <= window.innerHeight + 1 && box.width > 0;
        };
        return { next: inside('btn-next'), cancel: inside('btn-cancel'), scroll: document.documentElement.scrollHeight };
      });
      assert.equal(fits.next, true, `Siguiente out of reach at ${viewport.width} x ${viewport.height}`);
      assert.equal(fits.cancel, true, `Cancelar out of reach at ${viewport.width} x ${viewport.height}`);
    });
  }
  // At its own size nothing is scaled.
  await withPage({ viewport: { width: 1120, height: 720 } }, async (page) => {
    assert.equal(await page.evaluate(() => document.documentElement.style.zoom), '');
  });
});
