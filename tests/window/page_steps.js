// Helpers shared by the scripts that drive the page in the real window; the
// check puts this file in front of each script. Any failure of `run` is
// traced and ends the process with status 2.
const kyTest = (() => {
  const hook = window.webkit.messageHandlers.kyTest;
  const trace = (text) => hook.postMessage({ trace: text });
  const $ = (id) => document.getElementById(id);
  const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));

  // Polls the page (not the clock) until `ready` holds; gives up after `ms`.
  async function until(what, ready, ms = 20000) {
    const end = performance.now() + ms;
    while (!ready()) {
      if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
      await pause(25);
    }
  }

  // Lets transitions settle and the compositor show the frame, then asks
  // the native side for what the screen shows.
  async function snapshot(name) {
    await frame();
    await pause(450);
    await hook.postMessage({ snapshot: name });
    trace(`snapshot ${name}`);
  }

  function runOnLoad(label, run) {
    window.addEventListener('load', () => {
      run().catch(async (error) => {
        await trace(`${label} failed: ${error && error.message ? error.message : error}`);
        hook.postMessage({ quit: 2 });
      });
    });
  }

  return { trace, $, until, snapshot, runOnLoad };
})();
