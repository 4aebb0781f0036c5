// The uninstaller's card: what will be removed, the removal itself with its
// progress, and the final close.
//   confirming ──start──▶ running ──▶ completed ──Finalizar──▶ closing
//                            └──────▶ failed ──Reintentar──▶ running
import { $, closeWithFade, hasShell, invoke, listenSafely, stopListening } from './native.js';
import {
  asNumber, errorText, orphanedDescription, removalMode, uninstallFacts, uninstallOutcome, uninstallProgressView,
} from './rules.js';
import { playSound, sounds } from './sounds.js';
import { focusLost, setBar } from './page.js';

let state = 'confirming';
let registrationOnly = false;

function showRemovalMode(hasManifest) {
  const mode = removalMode({ registrationOnly, removeAll: $('remove-untracked-data').checked, hasManifest });
  const note = $('uninstall-safety-note');
  note.querySelector('i').className = `fa-solid ${mode.icon}`;
  note.querySelector('.safety-text').textContent = mode.text;
  note.classList.toggle('danger', mode.danger);
  $('btn-uninstall-start').textContent = mode.label;
}

function showPanel(id) {
  for (const panel of document.querySelectorAll('.uninstall-panel')) {
    panel.classList.toggle('active', panel.id === id);
  }
}

function onProgress(payload) {
  const view = uninstallProgressView(payload);
  $('uninstall-status').textContent = view.status;
  $('uninstall-detail').textContent = view.detail;
  setBar('uninstall-bar', parseFloat(view.bar));
  $('uninstall-counter').textContent = view.counter;
  $('uninstall-percent').textContent = view.percent;
  $('uninstall-eta').textContent = view.eta;
}

async function startUninstall() {
  if (state === 'running' || state === 'completed' || state === 'closing' || !hasShell()) return;
  const start = $('btn-uninstall-start');
  const cancel = $('btn-uninstall-cancel');
  state = 'running';
  start.disabled = true;
  start.hidden = true;
  cancel.disabled = true;
  showPanel('uninstall-progress-panel');
  $('uninstall-status').setAttribute('aria-live', 'polite');
  $('uninstall-detail').removeAttribute('aria-live');

  const unlisten = await listenSafely('uninstall-progress', onProgress);
  try {
    const result = await invoke('start_uninstallation', {
      removeUntrackedData: registrationOnly ? false : $('remove-untracked-data').checked,
      cleanupOrphanedRegistrations: $('cleanup-orphaned-registrations').checked,
    });
    state = 'completed';
    showPanel('uninstall-complete-panel');
    cancel.hidden = true;
    $('btn-uninstall-finish').hidden = false;
    if (focusLost()) $('btn-uninstall-finish').focus();
    const outcome = uninstallOutcome(result, registrationOnly);
    $('uninstall-summary').textContent = outcome.summary;
    $('uninstall-result-text').textContent = outcome.resultText;
    playSound(sounds.success);
  } catch (error) {
    state = 'failed';
    cancel.disabled = false;
    start.disabled = false;
    start.hidden = false;
    start.textContent = 'Reintentar';
    // The failure and its reason interrupt a screen reader.
    $('uninstall-status').setAttribute('aria-live', 'assertive');
    $('uninstall-detail').setAttribute('aria-live', 'assertive');
    $('uninstall-status').textContent = 'No se pudo completar';
    $('uninstall-detail').textContent = errorText(error);
    if (focusLost()) start.focus();
    $('uninstall-eta').textContent = 'Revise el mensaje e inténtelo nuevamente.';
    playSound(sounds.error);
  } finally {
    stopListening([unlisten]);
  }
}

async function finalClose() {
  if (state === 'closing') return;
  state = 'closing';
  if (hasShell()) {
    try {
      await invoke('finish_uninstallation');
    } catch (error) {
      console.warn('finish_uninstallation falló:', error);
      $('uninstall-result-text').textContent = 'La desinstalación terminó. Windows completará cualquier limpieza pendiente al reiniciar.';
    }
  }
  await closeWithFade();
}

// Cancel and the header close button.
export function closeUninstaller() {
  if (state === 'running' || state === 'closing') return;
  if (state === 'completed') {
    finalClose();
    return;
  }
  state = 'closing';
  closeWithFade();
}

export function startUninstallMode(info, displayName) {
  $('installer-app').hidden = true;
  $('uninstaller-app').hidden = false;
  document.title = `${displayName} · Desinstalador`;

  registrationOnly = info.registrationOnly === true;
  const orphaned = Math.max(0, asNumber(info.orphanedRegistrations));
  const hasManifest = info.hasManifest === true;

  const facts = uninstallFacts(info);
  $('uninstall-version').textContent = facts.version;
  $('uninstall-file-count').textContent = facts.files;
  $('uninstall-target-path').textContent = facts.path;
  $('uninstall-target-path').title = facts.path;
  $('uninstall-estimated-size').textContent = facts.size;

  if (orphaned > 0) {
    $('cleanup-orphaned-option').hidden = false;
    $('cleanup-orphaned-registrations').checked = true;
    $('cleanup-orphaned-description').textContent = orphanedDescription(orphaned);
    document.querySelector('.uninstaller-content').classList.add('has-orphaned-registrations');
  }

  // The whole folder goes only when the installer made it; in a folder the
  // player chose, every file the installation did not put there stays, and
  // the page offers nothing more.
  if (!registrationOnly && info.createdFolder !== true) {
    $('remove-client-data-option').hidden = true;
    $('remove-untracked-data').checked = false;
    $('uninstall-description').textContent = 'Se eliminará el cliente junto con su integración en Windows. La carpeta no la creó el instalador: se conservará cualquier archivo que no forme parte del cliente.';
  }

  if (registrationOnly) {
    $('uninstall-heading').textContent = 'Limpiar instalación incompleta';
    $('uninstall-description').textContent = 'La carpeta del cliente ya fue eliminada o está incompleta. Se retirará su entrada obsoleta de Windows sin borrar otras carpetas.';
    $('remove-client-data-option').hidden = true;
  }

  showRemovalMode(hasManifest);
  // Without an installation record the start stays off for the page's life.
  if (!hasManifest && !registrationOnly) $('btn-uninstall-start').disabled = true;
  $('remove-untracked-data').addEventListener('change', () => showRemovalMode(hasManifest));

  $('btn-uninstall-start').addEventListener('click', startUninstall);
  $('btn-uninstall-cancel').addEventListener('click', closeUninstaller);
  $('btn-uninstall-finish').addEventListener('click', finalClose);
  document.querySelector('#uninstaller-app .window-btn-close').addEventListener('click', closeUninstaller);

  // The window is created centred and shown; the uninstaller's bridge has
  // no center or show to ask for.
  setTimeout(() => document.body.classList.add('window-loaded'), 100);
}
