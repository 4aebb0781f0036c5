// The first installer of the check: probes the shell's boundaries, reports
// them in one trace line, then stays open and untouched while the check
// starts a second installer; the check closes it. A safety net ends it if it
// is forgotten.
(() => {
  const hook = window.webkit.messageHandlers.kyTest;
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));

  async function probe() {
    const found = await fetch('app://localhost/main.js');
    const missing = await fetch('app://localhost/no-existe.js');
    let replaced = 'no';
    try {
      window.ky = {};
    } catch {
      // strict code would throw; the property simply stays
    }
    if (window.ky.invoke === undefined) replaced = 'yes';

    // A link meant for the browser goes to the system's handler.
    const link = document.createElement('a');
    link.href = 'https://example.invalid/ky-enlace';
    link.target = '_blank';
    link.textContent = 'enlace';
    document.body.appendChild(link);
    link.click();
    link.remove();

    // The content policy: an inline script does not run, a remote request
    // does not leave.
    const violations = [];
    document.addEventListener('securitypolicyviolation', (event) => violations.push(event.effectiveDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.kyInlineRan = true;';
    document.head.appendChild(inline);
    let remote = 'sent';
    try {
      await fetch('https://example.invalid/ky-remoto');
    } catch {
      remote = 'refused';
    }
    await pause(100);

    // Leaving the page, or opening another window, is refused.
    window.open('https://example.invalid/ventana');
    location.href = 'https://example.invalid/fuera';
    await pause(600);
    return [
      `type=${found.headers.get('Content-Type')}`,
      `missing=${missing.status}`,
      `replaced=${replaced}`,
      `stayed=${location.href.startsWith('app://localhost/')}`,
      `inline=${window.kyInlineRan === true ? 'ran' : 'blocked'}`,
      `remote=${remote}`,
      `violations=${[...new Set(violations)].sort().join(',')}`,
    ].join(' ');
  }

  window.addEventListener('load', async () => {
    const report = await probe().catch((error) => `probe failed: ${error}`);
    await hook.postMessage({ trace: `bridge ${typeof window.ky} frozen=${Object.isFrozen(window.ky)} ${report}` });
  });
  setTimeout(() => hook.postMessage({ quit: 3 }), 120000);
})();
