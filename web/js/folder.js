// The folder step: Examinar, and the detection of a client already in the
// chosen folder with its decision dialog.
import { $, hasShell, invoke, nativeMessage, pickFolder } from './native.js';
import { decisionTexts, errorText, ownFolderMessage, sharedFolderTexts } from './rules.js';
import { playSound, sounds } from './sounds.js';
import { closeDialog, openDialog } from './dialogs.js';
import { refreshDiskState } from './disk.js';
import { folderText } from './page.js';

// What start_installation will be asked to do.
export const plan = { mode: 'clean', previousPath: null, allowShared: false };
let pathWarningShown = false;

function planClean() {
  plan.mode = 'clean';
  plan.previousPath = null;
  plan.allowShared = false;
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
  $('btn-overwrite-yes').closest('.decision-option').hidden = false;
  $('overwrite-secondary-help').textContent = SECONDARY_HELP;
  $('overwrite-keep-option').hidden = true;
}

const SECONDARY_HELP = 'Permite seleccionar otra ubicación. No modifica la instalación detectada.';

// The folder the installation will really use in `mode`, and what stands
// in its way, or null when the native side could not say.
async function describeTarget(targetPath, mode) {
  try {
    return await invoke('get_install_target', { targetPath, installationMode: mode });
  } catch (error) {
    playSound(sounds.error);
    await nativeMessage(`No se puede instalar en esa carpeta.\nMotivo: ${errorText(error)}`);
    return null;
  }
}

// A folder that already holds other things gets the client in a folder of
// its own: the field shows it before anything starts.
async function useRealFolder() {
  const chosen = folderText();
  const target = await describeTarget(chosen, 'clean');
  if (!target) return false;
  if (target.ownFolder) {
    $('install-target-input').value = String(target.targetPath);
    await refreshDiskState();
    playSound(sounds.info);
    await nativeMessage(ownFolderMessage(chosen, String(target.targetPath)));
  }
  return true;
}

// When other accounts can change the folder (or one above it), the player
// chooses explicitly: a folder of their own, another folder, or this one
// knowing what it means.
async function confirmSharedFolder() {
  const target = await describeTarget(folderText(), plan.mode);
  if (!target) return false;
  if (!target.sharedFolder) return true;
  playSound(sounds.info);
  const proposed = target.proposedFolder ? String(target.proposedFolder) : null;
  fillDecision(sharedFolderTexts(target, proposed));
  $('btn-overwrite-yes').closest('.decision-option').hidden = !proposed;
  $('overwrite-secondary-help').textContent = 'Permite seleccionar otra ubicación antes de descargar nada.';
  $('overwrite-keep-option').hidden = false;
  return new Promise((decide) => {
    $('btn-overwrite-no').onclick = async () => {
      closeDialog('overwrite-modal-overlay');
      decide(false);
      await pickFolderIntoField();
    };
    $('btn-overwrite-yes').onclick = async () => {
      closeDialog('overwrite-modal-overlay');
      planClean();
      $('install-target-input').value = proposed;
      await refreshDiskState();
      decide(true);
    };
    $('btn-overwrite-keep').onclick = () => {
      plan.allowShared = true;
      closeDialog('overwrite-modal-overlay');
      decide(true);
    };
    openDialog('overwrite-modal-overlay', 'btn-overwrite-no');
  });
}

// Next at step 2: answers whether the installation may start with `plan`,
// at once or when the player has answered the dialogs: the real folder, a
// client already in it, and other accounts' rights on the way.
export async function detectExistingClient() {
  planClean();
  if (!hasShell()) return true;
  if (!(await useRealFolder())) return false;
  if (!(await askAboutClient())) return false;
  return confirmSharedFolder();
}

async function askAboutClient() {
  const chosen = folderText();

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
