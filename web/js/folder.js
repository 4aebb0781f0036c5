// The folder step: Examinar, and the detection of a client already in the
// chosen folder with its decision dialog.
import { $, hasShell, invoke, nativeMessage, pickFolder } from './native.js';
import { decisionTexts, errorText } from './rules.js';
import { playSound, sounds } from './sounds.js';
import { closeDialog, openDialog } from './dialogs.js';
import { refreshDiskState } from './disk.js';
import { folderText } from './page.js';

// What start_installation will be asked to do.
export const plan = { mode: 'clean', previousPath: null };
let pathWarningShown = false;

function planClean() {
  plan.mode = 'clean';
  plan.previousPath = null;
}

function showPathRecommendation() {
  return new Promise((resolve) => {
    playSound(sounds.info);
    openDialog('path-modal-overlay', 'btn-close-modal');
    $('btn-close-modal').onclick = () => {
      closeDialog('path-modal-overlay');
      setTimeout(resolve, 250);
    };
  });
}

async function pickFolderIntoField() {
  if (!hasShell()) return;
  const chosen = await pickFolder(folderText());
  if (!chosen) return;
  $('install-target-input').value = chosen;
  planClean();
  refreshDiskState();
}

export async function onBrowse() {
  if (!pathWarningShown) {
    pathWarningShown = true;
    await showPathRecommendation();
  }
  await pickFolderIntoField();
}

function fillDecision(texts) {
  $('overwrite-modal-title').textContent = texts.title;
  $('overwrite-modal-text').textContent = texts.text;
  $('overwrite-action').textContent = texts.action;
  $('overwrite-target-path').textContent = texts.target;
  $('overwrite-warning').textContent = texts.warning;
  $('overwrite-primary-help').textContent = texts.help;
  $('btn-overwrite-yes').textContent = texts.primary;
}

// Next at step 2: answers whether the installation may start with `plan`,
// at once or when the player has answered the decision dialog.
export async function detectExistingClient() {
  const chosen = folderText();
  planClean();
  if (!hasShell()) return true;

  let info;
  try {
    info = await invoke('check_installed_client', { targetPath: chosen });
  } catch (error) {
    console.warn('check_installed_client falló:', error);
    return false;
  }
  if (!info || !info.installed) return true;

  playSound(sounds.info);
  let proposed = null;
  if (!info.sameVersion) {
    try {
      proposed = String(await invoke('get_update_target_path', { existingTargetPath: chosen }));
    } catch (error) {
      playSound(sounds.error);
      await nativeMessage(`No se pudo preparar una carpeta limpia para la actualización.\nMotivo: ${errorText(error)}`);
      return false;
    }
  }

  fillDecision(decisionTexts(info, chosen, proposed));
  return new Promise((decide) => {
    // Each opening replaces the handlers of the one before.
    $('btn-overwrite-no').onclick = async () => {
      closeDialog('overwrite-modal-overlay');
      decide(false);
      await pickFolderIntoField();
    };
    $('btn-overwrite-yes').onclick = async () => {
      plan.previousPath = chosen;
      if (info.sameVersion) {
        plan.mode = 'repair';
      } else {
        plan.mode = 'update';
        $('install-target-input').value = proposed;
        await refreshDiskState();
      }
      closeDialog('overwrite-modal-overlay');
      decide(true);
    };
    // The safe choice has the focus: Enter never erases a folder by accident.
    openDialog('overwrite-modal-overlay', 'btn-overwrite-no');
  });
}
