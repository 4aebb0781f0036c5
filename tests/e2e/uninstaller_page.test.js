'use strict';
// The uninstall card's page logic against the fake shell in uninstall mode.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, text, calls, waitFor, settledScreenshot, differingScreens } = require('./harness.js');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const INSTALLED = {
  mode: 'uninstall', targetPath: 'C:\\Juegos\\Ky Arvendel - Cliente 5.1', version: '5.1', trackedFiles: 1834,
  estimatedSizeBytes: 1536, hasManifest: true, registrationOnly: false, orphanedRegistrations: 0, createdFolder: true,
};

async function withUninstaller(mode, body, extraAnswers = {}, pageOptions = {}) {
  const answers = {
    get_app_mode: { ok: { ...INSTALLED, ...mode } },
    start_uninstallation: { pending: true },
    finish_uninstallation: { ok: null },
    ...extraAnswers,
  };
  const opened = await openPage(browser, { answers, ...pageOptions });
  try {
    await body(opened.page);
    assert.deepEqual(opened.errors, [], 'the page threw');
    assert.deepEqual(opened.strays, []);
  } finally {
    await opened.context.close();
  }
}

const note = (page) => page.evaluate(() => {
  const n = document.getElementById('uninstall-safety-note');
  return { icon: n.querySelector('i').className, text: n.textContent.trim(), danger: n.classList.contains('danger') };
});

async function startAndWait(page) {
  await page.click('#btn-uninstall-start');
  await waitFor(page, () => window.__ky.pending.some((p) => p.cmd === 'start_uninstallation')
    && window.__ky.listenerCount('uninstall-progress') === 1);
}

test('uninstall mode shows the card filled from the installation and runs the whole flow', async () => {
  await withUninstaller({}, async (page) => {
    assert.equal(await page.isVisible('#installer-app'), false);
    assert.equal(await page.title(), 'Ky Arvendel - Episodio 5.1 · Desinstalador');
    assert.equal(await text(page, '#uninstall-version'), '5.1');
    assert.equal(await text(page, '#uninstall-file-count'), '1834 archivos');
    assert.equal(await page.getAttribute('#uninstall-target-path', 'title'), INSTALLED.targetPath);
    assert.equal(await text(page, '#uninstall-estimated-size'), '1.50 KB');
    assert.deepEqual(await note(page), {
      icon: 'fa-solid fa-triangle-exclamation', danger: true,
      text: 'Se eliminarán todos los archivos y también la carpeta de instalación. Esta acción no se puede deshacer.',
    });
    assert.equal(await text(page, '#btn-uninstall-start'), 'Eliminar todo');
    assert.equal(await page.isVisible('#cleanup-orphaned-option'), false);
    // The installer's start steps do not run in this mode.
    assert.deepEqual(await calls(page, 'check_hardware_profile'), []);
    assert.deepEqual(await calls(page, 'get_default_path'), []);

    await page.uncheck('#remove-untracked-data');
    assert.equal(await text(page, '#btn-uninstall-start'), 'Desinstalar');
    assert.equal((await note(page)).danger, false);

    await startAndWait(page);
    assert.deepEqual(await calls(page, 'start_uninstallation'),
      [{ removeUntrackedData: false, cleanupOrphanedRegistrations: true }]);
    assert.equal(await page.isDisabled('#btn-uninstall-cancel'), true);
    // Closing while it runs does nothing.
    await page.click('#uninstaller-app .window-btn-close', { force: true });
    assert.equal(await page.evaluate(() => document.body.classList.contains('window-closing')), false);

    await page.evaluate(() => window.__ky.emit('uninstall-progress',
      { progress: 49.6, status: '', detail: 'bin/Main.exe', eta: '', processed: 12, total: 40 }));
    assert.equal(await text(page, '#uninstall-percent'), '50%');
    assert.equal(await page.$eval('#uninstall-bar', (e) => e.style.width), '49.6%');
    assert.equal(await text(page, '#uninstall-status'), 'Desinstalando...');
    assert.equal(await text(page, '#uninstall-counter'), '12 de 40 archivos');
    assert.equal(await text(page, '#uninstall-eta'), 'Calculando...');
    await page.evaluate(() => window.__ky.emit('uninstall-progress',
      { progress: 80, status: 'ELIMINANDO ARCHIVOS', detail: 'Data/mundo.pak', eta: 'Quedan 4 s', processed: 32, total: 40 }));
    assert.deepEqual(await Promise.all(['#uninstall-status', '#uninstall-detail', '#uninstall-eta', '#uninstall-percent'].map((s) => text(page, s))),
      ['ELIMINANDO ARCHIVOS', 'Data/mundo.pak', 'Quedan 4 s', '80%']);

    await page.evaluate(() => window.__ky.settle('start_uninstallation', { ok: {
      removedFiles: 1830, removedBytes: 10485760, preservedFiles: 2, removedOrphanedRegistrations: 1,
    } }));
    await waitFor(page, () => document.getElementById('uninstall-complete-panel').classList.contains('active'));
    assert.equal(await text(page, '#uninstall-result-text'),
      'Ky Arvendel fue retirado. Sus archivos personales y no registrados permanecen en la carpeta.');
    assert.equal(await text(page, '#uninstall-summary'),
      'Archivos eliminados: 1830 · Espacio liberado: 10.0 MB · Archivos conservados: 2 · Registros anteriores limpiados: 1');
    assert.equal(await page.evaluate(() => window.__ky.listenerCount('uninstall-progress')), 0);
    assert.ok(await page.evaluate(() => window.__ky.sounds.includes('button_click.wav')));

    await page.click('#btn-uninstall-finish');
    await waitFor(page, () => window.__ky.windowOps.includes('close'));
    assert.equal((await calls(page, 'finish_uninstallation')).length, 1);
  });
});

test('the trimmed Bootstrap draws the uninstaller\'s screens as the whole one', async () => {
  const screensWith = async (wholeBootstrap) => {
    const screens = [];
    await withUninstaller({ orphanedRegistrations: 2 }, async (page) => {
      const shoot = async () => screens.push(await settledScreenshot(page));
      await shoot();
      await startAndWait(page);
      await page.evaluate(() => window.__ky.emit('uninstall-progress',
        { progress: 80, status: 'ELIMINANDO ARCHIVOS', detail: 'Data/mundo.pak', eta: 'Quedan 4 s', processed: 32, total: 40 }));
      await shoot();
      await page.evaluate(() => window.__ky.settle('start_uninstallation', { ok: {
        removedFiles: 1830, removedBytes: 10485760, preservedFiles: 2, removedOrphanedRegistrations: 2,
      } }));
      await waitFor(page, () => document.getElementById('uninstall-complete-panel').classList.contains('active'));
      await shoot();
    }, {}, { wholeBootstrap, viewport: { width: 900, height: 800 } });
    return screens;
  };
  const whole = await screensWith(true);
  const trimmed = await screensWith(false);
  assert.deepEqual(await differingScreens(browser, whole, trimmed), []);
});

test('stale registrations: singular, plural, or the option stays hidden', async () => {
  const cases = [
    { orphaned: 1, shown: true, text: 'Se encontró 1 registro anterior de Ky Arvendel cuya carpeta ya no contiene una instalación válida.' },
    { orphaned: 3, shown: true, text: 'Se encontraron 3 registros anteriores de Ky Arvendel cuyas carpetas ya no contienen instalaciones válidas.' },
    { orphaned: 0, shown: false },
    { orphaned: -2, shown: false },
    { orphaned: 'muchos', shown: false },
    { orphaned: undefined, shown: false },
  ];
  for (const c of cases) {
    await withUninstaller({ orphanedRegistrations: c.orphaned }, async (page) => {
      assert.equal(await page.isVisible('#cleanup-orphaned-option'), c.shown, `orphaned ${c.orphaned}`);
      const compact = await page.evaluate(() =>
        document.querySelector('.uninstaller-content').classList.contains('has-orphaned-registrations'));
      assert.equal(compact, c.shown);
      if (c.text) assert.equal(await text(page, '#cleanup-orphaned-description'), c.text);
      await startAndWait(page);
      assert.equal((await calls(page, 'start_uninstallation'))[0].cleanupOrphanedRegistrations, true);
    });
  }
});

test('a registration-only entry cleans just the registration whatever the hidden box says', async () => {
  await withUninstaller({ registrationOnly: true, hasManifest: false, trackedFiles: 9, estimatedSizeBytes: 99999 }, async (page) => {
    assert.equal(await text(page, '#uninstall-file-count'), 'Archivos ya retirados');
    assert.equal(await text(page, '#uninstall-estimated-size'), '0 B');
    assert.equal(await text(page, '#uninstall-heading'), 'Limpiar instalación incompleta');
    assert.equal(await page.isVisible('#remove-client-data-option'), false);
    assert.equal(await text(page, '#btn-uninstall-start'), 'Limpiar registro');
    assert.equal(await page.isEnabled('#btn-uninstall-start'), true);
    assert.equal(await page.isChecked('#remove-untracked-data'), true);
    await startAndWait(page);
    assert.equal((await calls(page, 'start_uninstallation'))[0].removeUntrackedData, false);
    await page.evaluate(() => window.__ky.settle('start_uninstallation', { ok: { removedOrphanedRegistrations: 'x' } }));
    await waitFor(page, () => document.getElementById('uninstall-complete-panel').classList.contains('active'));
    assert.equal(await text(page, '#uninstall-summary'), 'Registro obsoleto retirado');
    assert.equal(await text(page, '#uninstall-result-text'),
      'La instalación incompleta fue retirada correctamente de Aplicaciones instaladas.');
  });
});

test('a folder the installer did not make is never offered for removal as a whole', async () => {
  await withUninstaller({ createdFolder: false }, async (page) => {
    assert.equal(await page.isVisible('#remove-client-data-option'), false);
    assert.equal(await text(page, '#uninstall-description'), 'Se eliminará el cliente junto con su integración en '
      + 'Windows. La carpeta no la creó el instalador: se conservará cualquier archivo que no forme parte del cliente.');
    assert.deepEqual(await note(page), {
      icon: 'fa-solid fa-shield-halved', danger: false,
      text: 'Se conservarán los datos personales y la carpeta permanecerá únicamente si contiene esos archivos.',
    });
    assert.equal(await text(page, '#btn-uninstall-start'), 'Desinstalar');
    await startAndWait(page);
    assert.deepEqual(await calls(page, 'start_uninstallation'),
      [{ removeUntrackedData: false, cleanupOrphanedRegistrations: true }]);
  });
});

test('without an installation record the start stays disabled for good', async () => {
  await withUninstaller({ hasManifest: false, version: '', targetPath: '' }, async (page) => {
    const noRecord = {
      icon: 'fa-solid fa-triangle-exclamation', danger: true,
      text: 'No existe un registro válido de instalación. Ejecute primero el instalador de Ky Arvendel para reparar esta copia.',
    };
    assert.equal(await page.isDisabled('#btn-uninstall-start'), true);
    assert.deepEqual(await note(page), noRecord);
    assert.equal(await text(page, '#uninstall-version'), 'Sin registro');
    assert.equal(await text(page, '#uninstall-target-path'), 'No disponible');
    await page.uncheck('#remove-untracked-data');
    assert.equal(await text(page, '#btn-uninstall-start'), 'Desinstalar');
    assert.equal(await page.isDisabled('#btn-uninstall-start'), true);
    // The note keeps saying why nothing can be removed, whatever the box says.
    assert.deepEqual(await note(page), noRecord);
  });
});

test('a failed uninstallation can be retried with the same choices', async () => {
  await withUninstaller({}, async (page) => {
    await startAndWait(page);
    await page.evaluate(() => window.__ky.settle('start_uninstallation', { error: 'Launcher.exe sigue en uso' }));
    await waitFor(page, () => document.getElementById('uninstall-status').textContent === 'No se pudo completar');
    assert.equal(await text(page, '#uninstall-detail'), 'Launcher.exe sigue en uso');
    assert.equal(await text(page, '#uninstall-eta'), 'Revise el mensaje e inténtelo nuevamente.');
    assert.equal(await text(page, '#btn-uninstall-start'), 'Reintentar');
    assert.equal(await page.isEnabled('#btn-uninstall-cancel'), true);
    assert.ok(await page.evaluate(() => window.__ky.sounds.includes('alert_error.wav')));
    assert.equal(await page.evaluate(() => window.__ky.listenerCount('uninstall-progress')), 0);

    await startAndWait(page);
    const sent = await calls(page, 'start_uninstallation');
    assert.deepEqual(sent[1], sent[0]);
    await page.evaluate(() => window.__ky.settle('start_uninstallation', { ok: {
      removedFiles: 4, removedBytes: 512, preservedFiles: 0, removedOrphanedRegistrations: 0,
    } }));
    await waitFor(page, () => document.getElementById('uninstall-complete-panel').classList.contains('active'));
    assert.equal(await text(page, '#uninstall-summary'), 'Archivos eliminados: 4 · Espacio liberado: 512 B · Archivos conservados: 0');
    assert.equal(await text(page, '#uninstall-result-text'),
      'Ky Arvendel fue retirado correctamente. Al finalizar se eliminará también su carpeta de instalación.');
  });
});

test('a failed final clean-up still closes and says Windows finishes it', async () => {
  await withUninstaller({}, async (page) => {
    await startAndWait(page);
    await page.evaluate(() => window.__ky.settle('start_uninstallation', { ok: {} }));
    await waitFor(page, () => document.getElementById('uninstall-complete-panel').classList.contains('active'));
    // The header close after success runs the final close, once.
    await page.evaluate(() => { const close = document.querySelector('#uninstaller-app .window-btn-close'); close.click(); close.click(); });
    await waitFor(page, () => window.__ky.windowOps.includes('close'));
    assert.equal(await text(page, '#uninstall-result-text'),
      'La desinstalación terminó. Windows completará cualquier limpieza pendiente al reiniciar.');
    assert.equal((await calls(page, 'finish_uninstallation')).length, 1);
  }, { finish_uninstallation: { error: 'sin permiso' } });
});

test('cancel before starting closes without telling the native side', async () => {
  await withUninstaller({}, async (page) => {
    await page.click('#btn-uninstall-cancel');
    await waitFor(page, () => window.__ky.windowOps.includes('close'));
    assert.deepEqual(await calls(page, 'finish_uninstallation'), []);
    assert.deepEqual(await calls(page, 'start_uninstallation'), []);
  });
});
