// What several parts of the wizard read or draw alike: the release's names
// and default folder, the chosen folder, the label of the primary button.
import { $ } from './native.js';

// Replaced at start from the native side.
export const runtime = {
  defaultPath: 'C:\\Juegos\\Ky Arvendel - Cliente 5.1',
  displayName: 'Ky Arvendel',
};

export const folderText = () => $('install-target-input').value;

// A bar's fill, and the value its track (the progress bar assistive
// technology reads) announces.
export function setBar(id, percent) {
  const bar = $(id);
  bar.style.width = `${percent}%`;
  bar.parentElement.setAttribute('aria-valuenow', String(Math.round(percent)));
}

// Whether the player's last press was a key rather than a pointer. Only a
// player on the keyboard has the focus moved for them: a pointer's player
// sees the page exactly as before.
let onKeyboard = false;
document.addEventListener('keydown', () => { onKeyboard = true; }, true);
document.addEventListener('pointerdown', () => { onKeyboard = false; }, true);
export const usingKeyboard = () => onKeyboard;

// A keyboard player whose focus was on a control the page has just hidden or
// disabled would start again from the top of the page.
export function focusLost() {
  const active = document.activeElement;
  return onKeyboard
    && (!active || active === document.body || active.disabled === true || active.closest('[hidden]') !== null);
}

export function setNextLabel(text, iconClass) {
  const next = $('btn-next');
  next.textContent = '';
  const label = document.createElement('span');
  label.className = 'btn-next-label';
  label.textContent = text;
  next.appendChild(label);
  if (iconClass) {
    const icon = document.createElement('i');
    icon.className = `fa-solid ${iconClass}`;
    icon.setAttribute('aria-hidden', 'true');
    next.append(' ', icon);
  }
}

// The window is never larger than the screen's work area (a small screen,
// large text): the page's fixed layout, drawn for `width` x `height`, is
// scaled down to fit whatever the window got, and back up when it grows.
export function fitToWindow(width, height) {
  const fit = () => {
    const scale = Math.min(1, window.innerWidth / width, window.innerHeight / height);
    document.documentElement.style.zoom = scale < 1 ? String(Math.floor(scale * 1000) / 1000) : '';
  };
  fit();
  window.addEventListener('resize', fit);
}
