// The folder step's figures: the default folder, the space the client needs
// and whether the chosen folder's drive has it.
import { $, hasShell, invoke } from './native.js';
import { asNumber, diskStatus, requiredGigabytes } from './rules.js';
import { folderText, runtime } from './page.js';

// Next follows the disk state only while the folder step is shown; the
// wizard turns this on when it enters that step and off when it leaves.
let nextFollowsDisk = false;
export function setNextFollowsDisk(on) {
  nextFollowsDisk = on;
}

// Not serialised: the last answer to arrive wins.
export async function refreshDiskState() {
  const required = requiredGigabytes($('text-required-space').textContent);
  if (!hasShell()) return;
  let free;
  try {
    free = asNumber(await invoke('check_disk_space', { targetPath: folderText() }));
  } catch (error) {
    console.warn('check_disk_space falló:', error);
    return;
  }
  const state = diskStatus(free, required);
  const status = $('text-disk-status');
  status.textContent = state.text;
  status.style.color = state.color;
  if (nextFollowsDisk) $('btn-next').disabled = !state.enough;
}

export function loadInstallerFigures() {
  if (!hasShell()) return;
  invoke('get_default_path').then((path) => {
    runtime.defaultPath = String(path);
    // A folder already there (a running installation's) stays.
    if (!folderText()) $('install-target-input').value = runtime.defaultPath;
    refreshDiskState();
  }).catch((error) => console.warn('get_default_path falló:', error));

  invoke('get_required_space_dynamic').then((text) => {
    $('text-required-space').textContent = String(text);
  }).catch((error) => {
    console.warn('get_required_space_dynamic falló:', error);
    $('text-required-space').textContent = '2.45 GB';
  }).finally(refreshDiskState);
}
