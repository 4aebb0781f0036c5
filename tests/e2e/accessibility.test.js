'use strict';
// The page for every player, against the fake shell: an axe-core audit of
// every screen and dialog of both programs, the whole of an installation and
// of an uninstallation with the keyboard alone, what a screen reader is told,
// scaled displays, and the system's reduced-motion preference.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, openPage, calls, waitFor } = require('./harness.js');
const { kyTextOverflow } = require('./text_overflow.js');

const repo = path.resolve(__dirname, '..', '..');
const axeSource = fs.readFileSync(path.join(repo, 'third_party', 'npm', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

const INSTALLER_WINDOW = { width: 1120, height: 720 };
const UNINSTALLER_WINDOW = { width: 900, height: 800 };
// Paths and names as long as a player's may be, so that a screen that only
// fits short ones shows it.
const LONG_FOLDER = 'D:\\Biblioteca de juegos del jugador\\Comunidad Arvendel\\Clientes anteriores\\Ky Arvendel - Cliente 4.9';
const LONG_FILE = 'Data/Mapas/Continente ARVENDEL/regiones_del_norte/fortaleza_de_hielo_eterno_nivel_03.pak';
const UNINSTALL_MODE = {
  mode: 'uninstall', targetPath: LONG_FOLDER, version: '5.1', trackedFiles: 1834,
  estimatedSizeBytes: 2.5 * 2 ** 30, hasManifest: true, registrationOnly: false, orphanedRegistrations: 3,
  createdFolder: true,
};

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function withPage(options, body) {
  const opened = await openPage(browser, options);
  try {
    await body(opened.page);
    assert.deepEqual(opened.errors, [], 'the page threw');
  } finally {
    await opened.context.close();
  }
}

const isActive = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('active'), id);
const untilActive = (page, id) => waitFor(page, (i) => document.getElementById(i).classList.contains('active'), id);
const focused = (page) => page.evaluate(() => document.activeElement && (document.activeElement.id
  || [...document.activeElement.classList].join('.')));

// Every screen and dialog of the installer, reached with the mouse; `visit`
// runs at each. The installation's failure is a page of its own.
async function walkInstaller(options, visit) {
  const answers = {
    check_installed_client: { ok: { installed: true, version: '4.9', currentVersion: '5.1', sameVersion: false } },
    get_update_target_path: { ok: `${LONG_FOLDER} (2)` },
  };
  await withPage({ ...options, answers, pickFolderAnswers: [LONG_FOLDER], viewport: INSTALLER_WINDOW }, async (page) => {
    await waitFor(page, () => /libres/.test(document.getElementById('text-disk-status').textContent));
    await visit(page, 'welcome');
    await page.check('#check-eula');
    await visit(page, 'agreement');
    await page.click('#btn-next');
    await untilActive(page, 'step-2');
    await visit(page, 'folder');
    await page.click('#btn-browse');
    await untilActive(page, 'path-modal-overlay');
    await visit(page, 'recommendation dialog');
    await page.click('#btn-close-modal');
    await waitFor(page, (f) => document.getElementById('install-target-input').value === f, LONG_FOLDER);
    await page.click('#btn-next');
    await untilActive(page, 'overwrite-modal-overlay');
    await visit(page, 'decision dialog');
    await page.click('#btn-overwrite-yes');
    await waitFor(page, () => window.__ky.listenerCount('fichero-extrayendo') === 1);
    await page.evaluate((file) => {
      window.__ky.emit('install-progress', { progress: 85, speed: '12.40 MB/s' });
      for (let i = 0; i < 30; i++) window.__ky.emit('fichero-extrayendo', `${file}.${i}`);
    }, LONG_FILE);
    await visit(page, 'installation running');
    await page.click('#btn-pause');
    await waitFor(page, () => document.querySelector('.btn-pause-label').textContent === 'Reanudar');
    await visit(page, 'installation paused');
    await page.click('#btn-cancel');
    await untilActive(page, 'cancel-modal-overlay');
    await visit(page, 'cancel dialog');
    await page.click('#btn-abort-no');
    await page.evaluate(() => window.__ky.settle('start_installation', { ok: 'Completado' }));
    await untilActive(page, 'step-4');
    await visit(page, 'installation finished');
  });
  await withPage({ ...options, viewport: INSTALLER_WINDOW }, async (page) => {
    await page.check('#check-eula');
    await page.click('#btn-next');
    await untilActive(page, 'step-2');
    await page.click('#btn-next');
    await waitFor(page, () => window.__ky.listenerCount('install-progress') === 1);
    await page.evaluate((reason) => window.__ky.settle('start_installation', { error: reason }),
      `No se pudo escribir en la carpeta de destino ${LONG_FOLDER}: No queda espacio en el disco. (os error 112)`);
    await waitFor(page, () => document.getElementById('install-status-text').textContent.startsWith('ERROR'));
    await visit(page, 'installation failed');
  });
}

// The uninstaller's confirmation (in a folder the installer made, and in
// one it did not), progress, and its end: completed or failed.
async function walkUninstaller(options, visit) {
  const kept = { get_app_mode: { ok: { ...UNINSTALL_MODE, createdFolder: false } } };
  await withPage({ ...options, answers: kept, viewport: UNINSTALLER_WINDOW }, async (page) => {
    await visit(page, 'uninstaller confirm, folder kept');
  });
  for (const outcome of ['done', 'failed']) {
    const answers = { get_app_mode: { ok: UNINSTALL_MODE }, start_uninstallation: { pending: true } };
    await withPage({ ...options, answers, viewport: UNINSTALLER_WINDOW }, async (page) => {
      if (outcome === 'done') await visit(page, 'uninstaller confirm');
      await page.click('#btn-uninstall-start');
      await waitFor(page, () => window.__ky.listenerCount('uninstall-progress') === 1);
      await page.evaluate((file) => window.__ky.emit('uninstall-progress', {
        progress: 49.6, status: 'Eliminando archivos del cliente', detail: file, eta: 'Quedan unos 12 segundos',
        processed: 912, total: 1834,
      }), LONG_FILE);
      if (outcome === 'done') await visit(page, 'uninstaller progress');
      await page.evaluate((done) => window.__ky.settle('start_uninstallation', done
        ? { ok: { removedFiles: 1834, removedBytes: 2.5 * 2 ** 30, preservedFiles: 2, removedOrphanedRegistrations: 3 } }
        : { error: 'No se pudo eliminar bin/Main.exe: el archivo está en uso por otro proceso. (os error 32)' }),
      outcome === 'done');
      await waitFor(page, () => document.getElementById('uninstall-complete-panel').classList.contains('active')
        || !document.getElementById('btn-uninstall-start').hidden);
      await visit(page, `uninstaller ${outcome}`);
    });
  }
}

// Violations of serious or critical impact on the screen as the player sees
// it once it has come to rest: a dialog measured while its fade is still
// running has its text at part of its contrast. The endless ornaments (embers,
// the progress bar's shine) never end and are not waited for.
async function seriousViolations(page) {
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const { violations } = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test('axe-core finds nothing serious or critical on any screen or dialog of either program', async () => {
  const seen = [];
  const visit = async (page, screen) => {
    seen.push(screen);
    assert.deepEqual(await seriousViolations(page), [], screen);
  };
  await walkInstaller({}, visit);
  await walkUninstaller({}, visit);
  assert.equal(seen.length, 15);
});

// Each focus stop as Tab reaches it, with the ring the player sees there.
async function tabTo(page, id, { back = false, limit = 12 } = {}) {
  const stops = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const stop = await page.evaluate(() => {
      const element = document.activeElement;
      // The folder field draws its ring on the selector around it.
      const ringed = element.id === 'install-target-input' ? element.closest('.folder-selector') : element;
      const style = getComputedStyle(ringed);
      return {
        name: element.id || [...element.classList].join('.'),
        ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
      };
    });
    assert.ok(stop.ring, `no focus ring on ${stop.name}`);
    stops.push(stop.name);
    if (stop.name === id) return stops;
  }
  throw new Error(`Tab never reached ${id}: ${stops.join(', ')}`);
}

for (const reducedMotion of ['no-preference', 'reduce']) {
  test(`a whole installation with the keyboard alone (motion: ${reducedMotion})`, async () => {
    const answers = { check_installed_client: { ok: { installed: true, version: '5.1', currentVersion: '5.1', sameVersion: true } } };
    await withPage({ answers, reducedMotion, pickFolderAnswers: ['E:\\Juegos\\Ky Arvendel'] }, async (page) => {
      await waitFor(page, () => /libres/.test(document.getElementById('text-disk-status').textContent));
      assert.deepEqual(await tabTo(page, 'check-eula'),
        ['window-btn.window-btn-minimize', 'window-btn.window-btn-close', 'eula-content', 'check-eula']);
      await page.keyboard.press('Space');
      assert.deepEqual(await tabTo(page, 'btn-next'), ['btn-cancel', 'btn-next']);
      await page.keyboard.press('Enter');
      await untilActive(page, 'step-2');
      assert.equal(await focused(page), 'btn-next');

      // Examinar: the recommendation first; Escape is its "Entendido".
      assert.deepEqual(await tabTo(page, 'btn-browse', { back: true }), ['btn-back', 'btn-cancel', 'btn-browse']);
      await page.keyboard.press('Enter');
      await untilActive(page, 'path-modal-overlay');
      assert.equal(await focused(page), 'btn-close-modal');
      await page.keyboard.press('Escape');
      await waitFor(page, () => document.getElementById('install-target-input').value === 'E:\\Juegos\\Ky Arvendel');
      assert.equal(await focused(page), 'btn-browse', 'the focus went back to Examinar');

      // The decision opens on its safe choice; the player tabs to the other.
      await tabTo(page, 'btn-next');
      await page.keyboard.press('Enter');
      await untilActive(page, 'overwrite-modal-overlay');
      assert.equal(await focused(page), 'btn-overwrite-no');
      assert.deepEqual(await tabTo(page, 'btn-overwrite-yes'), ['btn-overwrite-yes']);
      await page.keyboard.press('Enter');
      await waitFor(page, () => window.__ky.listenerCount('fichero-extrayendo') === 1);
      assert.deepEqual(await calls(page, 'start_installation'), [{
        targetPath: 'E:\\Juegos\\Ky Arvendel', installationMode: 'repair', previousTargetPath: 'E:\\Juegos\\Ky Arvendel',
      }]);
      assert.equal(await focused(page), 'btn-pause', 'Next went away with step 2; the pause button has the focus');

      await page.keyboard.press('Enter');
      await waitFor(page, () => document.querySelector('.btn-pause-label').textContent === 'Reanudar');
      await page.keyboard.press('Enter');
      await waitFor(page, () => document.querySelector('.btn-pause-label').textContent === 'Pausar');
      // Cancel, then Escape: the dialog's "Continuar".
      assert.deepEqual(await tabTo(page, 'btn-cancel', { back: true }), ['btn-cancel']);
      await page.keyboard.press('Enter');
      await untilActive(page, 'cancel-modal-overlay');
      assert.equal(await focused(page), 'btn-abort-no');
      await page.keyboard.press('Escape');
      await waitFor(page, () => window.__ky.callsOf('resume_installation').length === 2);
      assert.equal(await isActive(page, 'cancel-modal-overlay'), false);
      assert.equal(await focused(page), 'btn-cancel');
      assert.equal((await calls(page, 'pause_installation')).length, 2);

      await page.evaluate(() => window.__ky.settle('start_installation', { ok: 'Completado' }));
      await untilActive(page, 'step-4');
      assert.equal(await focused(page), 'btn-next', 'Cancel went away with step 3; Finalizar has the focus');
      await page.keyboard.press('Enter');
      await waitFor(page, () => window.__ky.windowOps.includes('close'));
      assert.deepEqual(await calls(page, 'launch_client'), [{ targetPath: 'E:\\Juegos\\Ky Arvendel' }]);
      assert.deepEqual(await calls(page, 'abort_app'), []);
    });
  });
}

test('a whole uninstallation with the keyboard alone, a failure and its retry included', async () => {
  const answers = { get_app_mode: { ok: UNINSTALL_MODE }, start_uninstallation: { pending: true }, finish_uninstallation: { ok: null } };
  await withPage({ answers, viewport: UNINSTALLER_WINDOW }, async (page) => {
    assert.deepEqual(await tabTo(page, 'cleanup-orphaned-registrations'), [
      'window-btn.window-btn-minimize', 'window-btn.window-btn-close', 'remove-untracked-data', 'cleanup-orphaned-registrations',
    ]);
    await page.keyboard.press('Space');
    assert.deepEqual(await tabTo(page, 'btn-uninstall-start'), ['btn-uninstall-cancel', 'btn-uninstall-start']);
    await page.keyboard.press('Enter');
    await waitFor(page, () => window.__ky.pending.some((p) => p.cmd === 'start_uninstallation'));
    await page.evaluate(() => window.__ky.settle('start_uninstallation', { error: 'Acceso denegado. (os error 5)' }));
    await waitFor(page, () => !document.getElementById('btn-uninstall-start').hidden);
    assert.equal(await focused(page), 'btn-uninstall-start', 'Reintentar has the focus');
    await page.keyboard.press('Enter');
    await waitFor(page, () => window.__ky.pending.some((p) => p.cmd === 'start_uninstallation'));
    await page.evaluate(() => window.__ky.settle('start_uninstallation', { ok: { removedFiles: 3, removedBytes: 10, preservedFiles: 0 } }));
    await untilActive(page, 'uninstall-complete-panel');
    assert.equal(await focused(page), 'btn-uninstall-finish');
    await page.keyboard.press('Enter');
    await waitFor(page, () => window.__ky.windowOps.includes('close'));
    assert.deepEqual(await calls(page, 'start_uninstallation'), [
      { removeUntrackedData: true, cleanupOrphanedRegistrations: false },
      { removeUntrackedData: true, cleanupOrphanedRegistrations: false },
    ]);
    assert.equal((await calls(page, 'finish_uninstallation')).length, 1);
  });
});

test('Escape answers each dialog with its safe choice and gives the focus back to what opened it', async () => {
  const detected = { check_installed_client: { ok: { installed: true, version: '5.1', currentVersion: '5.1', sameVersion: true } } };
  const cases = [
    {
      name: 'recommendation', overlay: 'path-modal-overlay', opener: 'btn-browse', answers: {},
      open: async (page) => { await page.focus('#btn-browse'); await page.keyboard.press('Enter'); },
      after: (page) => waitFor(page, () => window.__ky.pickFolderStarts.length === 1),
    },
    {
      name: 'decision', overlay: 'overwrite-modal-overlay', opener: 'btn-next', answers: detected,
      open: async (page) => { await page.focus('#btn-next'); await page.keyboard.press('Enter'); },
      // "Elegir otra carpeta": the picker, and no installation.
      after: async (page) => {
        await waitFor(page, () => window.__ky.pickFolderStarts.length === 1);
        assert.deepEqual(await calls(page, 'start_installation'), []);
      },
    },
    {
      name: 'cancel', overlay: 'cancel-modal-overlay', opener: 'btn-cancel', answers: {},
      open: async (page) => { await page.focus('#btn-cancel'); await page.keyboard.press('Enter'); },
      after: async (page) => {
        assert.equal(await page.evaluate(() => document.body.classList.contains('window-closing')), false);
        assert.deepEqual(await calls(page, 'abort_app'), []);
      },
    },
  ];
  for (const c of cases) {
    await withPage({ answers: c.answers }, async (page) => {
      await page.check('#check-eula');
      await page.click('#btn-next');
      await untilActive(page, 'step-2');
      await c.open(page);
      await untilActive(page, c.overlay);
      await page.keyboard.press('Escape');
      await waitFor(page, (id) => !document.getElementById(id).classList.contains('active'), c.overlay);
      await c.after(page);
      assert.equal(await focused(page), c.opener, c.name);
      assert.equal(await page.evaluate(() => document.getElementById('installer-app').inert), false, c.name);
    });
  }
});

test('a screen reader hears names, roles, the current step, the bars\' values, and the status lines as they change', async () => {
  await withPage({}, async (page) => {
    const named = async (role, name) => page.getByRole(role, { name, exact: true }).count();
    for (const name of ['Minimizar', 'Cerrar', 'Cancelar']) assert.equal(await named('button', name), 1, name);
    assert.equal(await named('checkbox', 'Marca esta casilla para aceptar y continuar con la instalación.'), 1);
    assert.equal(await named('region', 'Acuerdo de Licencia de Usuario Final (TOS)'), 1);
    assert.equal(await named('list', 'Pasos de la instalación'), 1);
    const currentStep = () => page.evaluate(() => [...document.querySelectorAll('[aria-current="step"]')].map((r) => r.textContent));
    assert.deepEqual(await currentStep(), ['01Bienvenida']);
    // Decoration is out of the tree: embers, particles, icon glyphs, the emblem.
    const decorative = await page.evaluate(() => [...document.querySelectorAll('.ember, .arvendel-particles, .fa-solid, .forging-portal, .btn-symbol')]
      .filter((e) => e.closest('[aria-hidden="true"]') === null).map((e) => e.className.baseVal ?? e.className));
    assert.deepEqual(decorative, []);

    await page.check('#check-eula');
    await page.click('#btn-next');
    await untilActive(page, 'step-2');
    assert.equal(await named('button', 'Examinar...'), 1);
    assert.equal(await named('textbox', 'Seleccione el Directorio de Destino'), 1);
    await page.click('#btn-next');
    await waitFor(page, () => window.__ky.listenerCount('install-progress') === 1);
    assert.deepEqual(await currentStep(), ['03Instalación']);
    await page.evaluate(() => window.__ky.emit('install-progress', { progress: 85, speed: '' }));
    const bars = await page.evaluate(() => [...document.querySelectorAll('#step-3 [role="progressbar"]')]
      .map((bar) => [document.getElementById(bar.getAttribute('aria-labelledby')).textContent, bar.getAttribute('aria-valuenow')]));
    assert.deepEqual(bars, [['Descargando el Continente ARVENDEL', '100'], ['Instalando Ficheros del Continente ARVENDEL', '50']]);
    const live = () => page.evaluate(() => document.getElementById('install-status-text').getAttribute('aria-live'));
    assert.equal(await live(), 'polite');
    await page.click('#btn-cancel');
    assert.equal(await page.getByRole('dialog', { name: '¿Cancelar Instalación?' }).count(), 1);
    await page.click('#btn-abort-no');
    await page.evaluate(() => window.__ky.settle('start_installation', { error: 'Sin conexión' }));
    await waitFor(page, () => document.getElementById('install-status-text').textContent.startsWith('ERROR'));
    assert.equal(await live(), 'assertive');
  });
  await withPage({ answers: { get_app_mode: { ok: UNINSTALL_MODE }, start_uninstallation: { pending: true } } }, async (page) => {
    await page.click('#btn-uninstall-start');
    await waitFor(page, () => window.__ky.listenerCount('uninstall-progress') === 1);
    await page.evaluate(() => window.__ky.emit('uninstall-progress', { progress: 49.6, status: 'Eliminando', processed: 1, total: 2 }));
    assert.equal(await page.getByRole('progressbar', { name: 'Eliminando' }).getAttribute('aria-valuenow'), '50');
    assert.equal(await page.getAttribute('#uninstall-status', 'aria-live'), 'polite');
    await page.evaluate(() => window.__ky.settle('start_uninstallation', { error: 'Acceso denegado' }));
    await waitFor(page, () => !document.getElementById('btn-uninstall-start').hidden);
    assert.deepEqual(await page.evaluate(() => ['uninstall-status', 'uninstall-detail']
      .map((id) => document.getElementById(id).getAttribute('aria-live'))), ['assertive', 'assertive']);
  });
});

test('on displays scaled to 125, 150 and 200 % no text of any screen is cut, runs out of its box or overlaps', async () => {
  for (const deviceScaleFactor of [1, 1.25, 1.5, 2]) {
    const seen = [];
    const visit = async (page, screen) => {
      seen.push(screen);
      assert.deepEqual(await page.evaluate(kyTextOverflow), [], `${screen} at ${deviceScaleFactor * 100} %`);
      assert.equal(await page.evaluate(() => window.devicePixelRatio), deviceScaleFactor);
    };
    await walkInstaller({ deviceScaleFactor }, visit);
    await walkUninstaller({ deviceScaleFactor }, visit);
    assert.equal(seen.length, 15);
  }
});

test('the overflow rule sees a cut line, a line out of its box and two lines drawn over each other', async () => {
  await withPage({ withShell: false, viewport: INSTALLER_WINDOW }, async (page) => {
    assert.deepEqual(await page.evaluate(kyTextOverflow), []);
    await page.evaluate(() => {
      const footer = document.getElementById('footer-state-detail');
      footer.style.whiteSpace = 'nowrap';
      footer.textContent = 'Una explicación tan larga que ninguna ventana de este tamaño la podría mostrar entera en una sola línea del pie';
    });
    const cut = await page.evaluate(kyTextOverflow);
    assert.ok(cut.some((p) => /runs out of its box|is cut by/.test(p)), cut.join('; '));
    await page.evaluate(() => {
      document.getElementById('footer-state-detail').removeAttribute('style');
      document.getElementById('footer-state-detail').textContent = 'Selecciona una carpeta';
      document.getElementById('footer-state-detail').style.marginTop = '-12px';
    });
    const overlapping = await page.evaluate(kyTextOverflow);
    assert.ok(overlapping.some((p) => /overlap/.test(p)), overlapping.join('; '));
  });
});

test('with reduced motion nothing on any screen keeps moving and no step or dialog zooms in', async () => {
  const visit = async (page, screen) => {
    const moving = await page.evaluate(() => document.getAnimations()
      .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations === Infinity)
      .map((a) => `${a.animationName} on .${a.effect.target.classList[0]}`)
      // The uninstaller's spinner says that work goes on; it is not decoration.
      .filter((a) => !a.endsWith('.spinner')));
    assert.deepEqual(moving, [], screen);
    const zooms = await page.evaluate(() => [...document.querySelectorAll('.step-view.active, .uninstall-panel.active, .modal-overlay.active .modal-box')]
      .filter((e) => getComputedStyle(e).animationName !== 'none' || getComputedStyle(e).transform !== 'none').map((e) => e.id || e.className));
    assert.deepEqual(zooms, [], screen);
  };
  await walkInstaller({ reducedMotion: 'reduce' }, visit);
  await walkUninstaller({ reducedMotion: 'reduce' }, visit);
});
