// Installed when the page loads, in both modes: no context menu, no
// developer keys, and dragging of the frameless window by its drag regions.
import { hasShell } from './native.js';

export function installGuards() {
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  document.addEventListener('keydown', (event) => {
    const key = (event.key || '').toUpperCase();
    const devtools = key === 'F12' || (event.ctrlKey && event.shiftKey && (key === 'I' || key === 'C'));
    if (devtools) {
      event.preventDefault();
      event.stopPropagation();
    }
  }, true);

  // A primary press on a drag region (and not on a control or an exempt
  // element inside it) hands the move over to the shell.
  // Where the view drags by itself (WebView2's non-client regions, from the
  // stylesheet's app-region) the page leaves it alone: a move loop started
  // from here would eat the click that follows.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !hasShell() || window.ky.window.dragsNatively === true) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target || target.closest('button, input, textarea, select, a, label')) return;
    const marked = target.closest('[data-drag-region], [data-no-drag]');
    if (!marked || marked.hasAttribute('data-no-drag')) return;
    window.ky.window.startDragging().catch((error) => console.warn('startDragging falló:', error));
  });
}
