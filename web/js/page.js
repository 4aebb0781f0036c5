// What several parts of the wizard read or draw alike: the release's names
// and default folder, the chosen folder, the label of the primary button.
import { $ } from './native.js';

// Replaced at start from the native side.
export const runtime = {
  defaultPath: 'C:\\Juegos\\Ky Arvendel - Cliente 5.1',
  displayName: 'Ky Arvendel',
};

export const folderText = () => $('install-target-input').value;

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
    next.append(' ', icon);
  }
}
