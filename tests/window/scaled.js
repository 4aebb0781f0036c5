// The installer on a scaled display (kyScalePercent, put in front of this
// script by the check with the overflow rule): the welcome, folder and
// installation screens, each checked for text that does not fit and
// snapshotted. The installation is left running; the check ends the process.
(() => {
  const { trace, $, until, snapshot, runOnLoad } = kyTest;
  const activeStep = (n) => $(`step-${n}`).classList.contains('active');

  async function check(screen) {
    const problems = kyTextOverflow();
    if (problems.length) throw new Error(`${screen} at ${kyScalePercent} %: ${problems.join('; ')}`);
    trace(`${screen} at ${kyScalePercent} %: every text fits`);
    await snapshot(`installer-${screen}-${kyScalePercent}`);
  }

  async function run() {
    await until('the page to fade in', () => document.body.classList.contains('window-loaded'));
    // Twice or more the pixels to paint: the fade-in ends later than at 100 %.
    await until('the fade-in to end', () => getComputedStyle(document.body).opacity === '1');
    trace(`scaled ${kyScalePercent} %: page ${window.innerWidth}x${window.innerHeight}, device pixel ratio ${window.devicePixelRatio}`);
    await check('1-welcome');

    $('check-eula').click();
    $('btn-next').click();
    await until('the folder step', () => activeStep(2));
    await until('the disk check', () => /GB libres/.test($('text-disk-status').textContent));
    await check('3-folder');

    let paused = false;
    const pauseEarly = window.ky.listen('install-progress', (payload) => {
      if (paused || !payload || payload.progress <= 0 || payload.progress >= 60) return;
      paused = true;
      $('btn-pause').click();
    });
    $('btn-next').click();
    await until('the installation to pause or finish',
      () => activeStep(4) || $('btn-pause').classList.contains('is-paused'), 30000);
    (await pauseEarly)();
    await check('4-installation');
    window.webkit.messageHandlers.kyTest.postMessage({ quit: 0 });
  }

  runOnLoad(`scaled ${kyScalePercent}`, run);
})();
