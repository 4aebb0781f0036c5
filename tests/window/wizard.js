// Clicks through the installer's wizard with the page's own buttons, taking
// a snapshot of every step. Any failure is traced and ends the process with
// status 2; the last click (Finalizar) launches the client and lets the page
// close the window itself.
(() => {
  const { trace, $, until, snapshot, runOnLoad } = kyTest;
  const activeStep = (n) => $(`step-${n}`).classList.contains('active');

  async function run() {
    await until('the page to fade in', () => document.body.classList.contains('window-loaded'));
    trace(`inner size ${window.innerWidth}x${window.innerHeight}`);
    await snapshot('installer-1-welcome');

    // The native dialogs: the check answers each with Enter (Aceptar).
    const confirmed = await window.ky.dialog.confirm('¿Continuamos con la comprobación?');
    trace(`native confirm answered ${confirmed}`);
    await window.ky.dialog.message('Aviso de comprobación');
    trace('native message dismissed');

    const terms = $('eula-content');
    terms.scrollTop = terms.scrollHeight;
    $('check-eula').click();
    await until('Siguiente to be enabled', () => !$('btn-next').disabled);
    await snapshot('installer-2-agreement');

    $('btn-next').click();
    await until('the folder step', () => activeStep(2));
    await until('the disk check', () => /GB libres/.test($('text-disk-status').textContent));
    await snapshot('installer-3-folder');

    // The first file report holds the shell's main loop for a moment, so
    // that the reports after it reach the page in one batch: every one of
    // them must still become a line of the log.
    let stalled = false;
    const stallOnce = window.ky.listen('fichero-extrayendo', () => {
      if (stalled) return;
      stalled = true;
      window.webkit.messageHandlers.kyTest.postMessage({ stall: 400 });
    });
    let paused = false;
    const stopEarly = window.ky.listen('install-progress', (payload) => {
      if (paused || !payload || payload.progress <= 0 || payload.progress >= 60) return;
      paused = true;
      $('btn-pause').click();
    });
    $('btn-next').click();
    await until('the installation step', () => activeStep(3));
    await until('the installation to pause or finish',
      () => activeStep(4) || $('btn-pause').classList.contains('is-paused'), 30000);
    trace(paused ? 'installation paused for its snapshot' : 'installation finished before it could be paused');
    await snapshot('installer-4-installation');
    (await stopEarly)();
    if (paused && !activeStep(4)) $('btn-pause').click();

    await until('the finish step', () => activeStep(4), 60000);
    (await stallOnce)();
    const logged = [...$('install-log').children].filter((line) => line.textContent.startsWith('[OK] Instalado: '));
    trace(`log lines ${logged.length}`);
    await snapshot('installer-5-finish');
    trace('wizard done');
    $('btn-next').click();
  }

  runOnLoad('wizard', run);
})();
