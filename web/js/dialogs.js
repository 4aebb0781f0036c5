// The page's own dialogs. One at a time holds the page: everything else
// turns inert (no clicks, no focus, no keys), and the dialog takes the focus
// on the button that changes nothing, which Escape presses too. Closing
// gives the page back, and a keyboard player's focus to what had it before.
import { $ } from './native.js';
import { usingKeyboard } from './page.js';

let openOverlay = null;
let safeButton = null;
let opener = null;

function setPageInert(inert) {
  for (const id of ['installer-app', 'uninstaller-app']) {
    const app = $(id);
    if (app) app.inert = inert;
  }
}

// Escape presses the safe button. Tab and Shift+Tab go round the open
// dialog's buttons and never leave it (past its last control the browser
// would hand the focus to no one).
document.addEventListener('keydown', (event) => {
  if (openOverlay === null) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    safeButton.click();
    return;
  }
  if (event.key !== 'Tab') return;
  const controls = [...openOverlay.querySelectorAll('button, input, select, textarea, a[href]')]
    .filter((control) => !control.disabled && control.offsetParent !== null);
  event.preventDefault();
  if (controls.length === 0) return;
  const at = controls.indexOf(document.activeElement);
  const step = event.shiftKey ? -1 : 1;
  controls[(at + step + controls.length) % controls.length].focus();
}, true);

export function openDialog(overlayId, focusId) {
  const overlay = $(overlayId);
  if (openOverlay && openOverlay !== overlay) closeDialog(openOverlay.id);
  if (openOverlay !== overlay) opener = document.activeElement;
  openOverlay = overlay;
  safeButton = $(focusId);
  setPageInert(true);
  overlay.inert = false;
  overlay.classList.add('active');
  $(focusId).focus();
}

export function closeDialog(overlayId) {
  const overlay = $(overlayId);
  overlay.classList.remove('active');
  overlay.inert = true;
  if (openOverlay === overlay) {
    openOverlay = null;
    safeButton = null;
    setPageInert(false);
    if (opener && opener.isConnected && usingKeyboard()) opener.focus();
    opener = null;
  }
}

export function isDialogOpen(overlayId) {
  return openOverlay !== null && openOverlay.id === overlayId;
}
