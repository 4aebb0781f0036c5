// Start-up of the page both programs show: the installer's wizard, or the
// uninstaller's card when the native side says so.
import { $, centerAndShow, hasShell, invoke, minimizeWindow } from './js/native.js';
import { installGuards } from './js/guards.js';
import { playSound, sounds, tryStartIntro } from './js/sounds.js';
import { goToStep, loadInstallerFigures, runtime, stepNow, TOTAL_STEPS } from './js/wizard.js';
import { detectExistingClient, onBrowse } from './js/folder.js';
import {
  closeInstaller, installationStarted, onCancelConfirmed, onCancelDismissed, onPauseClick,
} from './js/installation.js';
import { runFinish } from './js/finish.js';
import { startUninstallMode } from './js/uninstaller.js';

function wireInstaller() {
  $('check-eula').addEventListener('change', () => {
    $('btn-next').disabled = !$('check-eula').checked;
  });
  $('btn-back').addEventListener('click', () => {
    if (stepNow() > 1) goToStep(stepNow() - 1);
  });
  $('btn-next').addEventListener('click', () => {
    const step = stepNow();
    if (step === 4) runFinish();
    else if (step === 2) detectExistingClient();
    else if (step < TOTAL_STEPS) goToStep(step + 1);
  });
  $('btn-cancel').addEventListener('click', closeInstaller);
  document.querySelector('#installer-app .window-btn-close').addEventListener('click', closeInstaller);
  $('btn-pause').addEventListener('click', onPauseClick);
  $('btn-browse').addEventListener('click', onBrowse);
  $('btn-abort-no').addEventListener('click', onCancelDismissed);
  $('btn-abort-yes').addEventListener('click', onCancelConfirmed);
}

// The configuration's names; a failure leaves the page's own texts.
async function applyInstallerInfo() {
  try {
    const info = (await invoke('get_runtime_installer_info')) || {};
    runtime.displayName = info.displayName ? String(info.displayName) : 'Ky Arvendel';
    $('installer-version-title').textContent = runtime.displayName.toUpperCase();
    $('sidebar-client-line').textContent = `EPISODIO 3 · CLIENTE ${info.clientVersion ? info.clientVersion : '5.1'}`;
    document.title = `${runtime.displayName} · Instalador`;
  } catch (error) {
    console.warn('get_runtime_installer_info falló:', error);
  }
}

async function askAppMode() {
  try {
    return await invoke('get_app_mode');
  } catch (error) {
    console.warn('get_app_mode falló; se continúa como instalador:', error);
    return null;
  }
}

function applyHardwareProfile() {
  invoke('check_hardware_profile').then((profile) => {
    if (profile !== 'LOW_SPECS') return;
    document.body.classList.add('low-specs-mode');
    const emblem = document.querySelector('.forging-portal-wrapper');
    if (emblem) emblem.hidden = true;
  }).catch((error) => console.warn('check_hardware_profile falló:', error));
}

async function start() {
  for (const button of document.querySelectorAll('.window-btn-minimize')) {
    button.addEventListener('click', minimizeWindow);
  }
  if (hasShell()) {
    await applyInstallerInfo();
    const mode = await askAppMode();
    if (mode && mode.mode === 'uninstall') {
      startUninstallMode(mode, runtime.displayName);
      return;
    }
    applyHardwareProfile();
  }

  setTimeout(() => document.body.classList.add('window-loaded'), 100);
  const intro = () => tryStartIntro(installationStarted());
  intro();
  document.addEventListener('click', intro, { once: true });
  await centerAndShow();
  wireInstaller();
  loadInstallerFigures();
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target && target.closest('button, .window-btn, .modal-btn')) playSound(sounds.click);
  });
}

installGuards();
// Module scripts run after the document is parsed.
start();
