// Drives the uninstaller's page: confirmation, progress (when it is slow
// enough to be seen), completion, and Finalizar, which hands the removal of
// the uninstaller over to its cleanup copy and closes the window.
(() => {
  const { trace, $, until, snapshot, runOnLoad } = kyTest;
  const active = (id) => $(id).classList.contains('active');

  async function run() {
    await until('the page to fade in', () => document.body.classList.contains('window-loaded'));
    trace(`inner size ${window.innerWidth}x${window.innerHeight}`);
    await until('the installation figures', () => !/Cargando/.test($('uninstall-version').textContent));
    await snapshot('uninstaller-1-confirm');

    let seen = false;
    const progress = window.ky.listen('uninstall-progress', () => { seen = true; });
    $('btn-uninstall-start').click();
    await until('the progress panel or the end', () => active('uninstall-progress-panel') || active('uninstall-complete-panel'));
    if (active('uninstall-progress-panel')) await snapshot('uninstaller-2-progress');
    await until('the completion panel', () => active('uninstall-complete-panel'), 30000);
    (await progress)();
    trace(`uninstall-progress events ${seen ? 'seen' : 'not seen'}`);
    // The job's last progress leaves before its answer: the bar ends full.
    const bar = $('uninstall-bar').style.width;
    trace(`uninstall bar at the end ${bar}`);
    if (bar !== '100%') throw new Error(`the uninstall bar ended at ${bar}`);
    await snapshot('uninstaller-3-complete');
    trace('uninstall done');
    $('btn-uninstall-finish').click();
  }

  runOnLoad('uninstall', run);
})();
