// Start-up of the page both programs show: the installer's wizard, or the
// uninstaller's card when the native side says so.
import { $, centerAndShow, hasShell, invoke, minimizeWindow } from './js/native.js';
import { installGuards } from './js/guards.js';
import { playSound, sounds, tryStartIntro } from './js/sounds.js';
import { fitToWindow, runtime } from './js/page.js';
import { resumeWizard, startWizard } from './js/wizard.js';
import { installationStarted } from './js/installation.js';
import { startUninstallMode } from './js/uninstaller.js';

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

// An installation still running: the window loaded the page again (its
// render process died). A native side without the command runs none.
async function askRunningInstallation() {
  try {
    const state = await invoke('get_installation_state');
    return state && state.running === true ? state : null;
  } catch (error) {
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
  let running = null;
  if (hasShell()) {
    await applyInstallerInfo();
    const mode = await askAppMode();
    if (mode && mode.mode === 'uninstall') {
      fitToWindow(900, 800);
      startUninstallMode(mode, runtime.displayName);
      return;
    }
    applyHardwareProfile();
    running = await askRunningInstallation();
  }

  fitToWindow(1120, 720);
  setTimeout(() => document.body.classList.add('window-loaded'), 100);
  const intro = () => tryStartIntro(installationStarted());
  intro();
  document.addEventListener('click', intro, { once: true });
  await centerAndShow();
  startWizard();
  if (running) resumeWizard(running);
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target && target.closest('button, .window-btn, .modal-btn')) playSound(sounds.click);
  });
}

installGuards();
// Module scripts run after the document is parsed.
start();
