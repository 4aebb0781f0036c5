'use strict';
// The wizard's controller. Everything native goes through window.ky, which the
// shell injects before this script runs; without it the page is a plain
// document (opened in a browser) and every native step is skipped.

// ---------------------------------------------------------------- state ----
let currentStep = 1;
const totalSteps = 4;
let isInstalling = false;
let pathWarningShown = false;
let introStarted = false;
let pendingInstallationMode = 'clean';
let previousInstallPath = null;
let runtimeDefaultPath = 'C:\\Juegos\\Ky Arvendel - Cliente 5.1';
let finishInProgress = false;
let runtimeDisplayName = 'Ky Arvendel';
let installationPaused = false;
let cancelPromptOpen = false;

let uninstallInProgress = false;
let uninstallCompleted = false;
let uninstallFinishInProgress = false;

// Not part of the visible state: whether start_installation is still awaited,
// and what the open cancel prompt has to restore.
let installationRunning = false;
let cancelPrompt = { active: false, wasPaused: false };
let registrationOnly = false;

const FALLBACK_REQUIRED_GB = 2.45;
const TEXT_DOWNLOADING = 'Descargando el Continente ARVENDEL';
const TEXT_EXTRACTING = 'Instalando Ficheros del Continente ARVENDEL';

// -------------------------------------------------------------- helpers ----
const $ = (id) => document.getElementById(id);

function hasShell() {
  return typeof window.ky === 'object' && window.ky !== null;
}

function invoke(cmd, args) {
  return window.ky.invoke(cmd, args || {});
}

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function asNumber(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function clampPercent(value) {
  return Math.min(100, Math.max(0, asNumber(value)));
}

function formatBytes(bytes) {
  let value = asNumber(bytes);
  if (value < 1024) return `${value} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let unit = 0;
  value /= 1024;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(decimals)} ${units[unit]}`;
}

async function nativeMessage(text) {
  if (!hasShell()) {
    console.warn(text);
    return;
  }
  try {
    await window.ky.dialog.message(text);
  } catch (error) {
    console.warn('No se pudo mostrar el mensaje:', error);
  }
}

async function closeWindowNow() {
  if (hasShell()) {
    try {
      await window.ky.window.close();
      return;
    } catch (error) {
      console.warn('El cierre nativo falló:', error);
    }
  }
  window.close();
}

function fadeOut() {
  document.body.style.removeProperty('opacity');
  document.body.classList.remove('window-loaded');
  document.body.classList.add('window-closing');
}

async function closeWithFade() {
  fadeOut();
  await new Promise((resolve) => setTimeout(resolve, 300));
  await closeWindowNow();
}

// --------------------------------------------------------------- sounds ----
// Created at load in both modes so that the first play is not delayed.
function makeSound(file, volume) {
  try {
    const audio = new Audio(file);
    audio.preload = 'auto';
    if (volume !== undefined) audio.volume = volume;
    return audio;
  } catch (error) {
    console.warn('Sonido no disponible:', file, error);
    return null;
  }
}

const sounds = {
  click: makeSound('sounds/button_hover.wav'),
  intro: makeSound('sounds/intro.mp3', 0.3),
  info: makeSound('sounds/alert_ok.wav'),
  error: makeSound('sounds/alert_error.wav'),
  success: makeSound('sounds/button_click.wav'),
};
if (sounds.intro) sounds.intro.loop = false;

function playSound(audio) {
  if (!audio) return;
  try {
    audio.currentTime = 0;
    const played = audio.play();
    if (played && typeof played.catch === 'function') played.catch(() => {});
  } catch (_) {
    // The webview may refuse to play; a missing sound never blocks the flow.
  }
}

function tryStartIntro() {
  const audio = sounds.intro;
  if (!audio || introStarted || isInstalling || !audio.paused) return;
  introStarted = true;
  let played;
  try {
    played = audio.play();
  } catch (_) {
    introStarted = false;
    return;
  }
  // Refused without a user gesture: let the first click try again.
  if (played && typeof played.catch === 'function') played.catch(() => { introStarted = false; });
}

// --------------------------------------------------------------- guards ----
document.addEventListener('contextmenu', (event) => event.preventDefault());
document.addEventListener('keydown', (event) => {
  const key = (event.key || '').toUpperCase();
  const devtools = key === 'F12' || (event.ctrlKey && event.shiftKey && (key === 'I' || key === 'C'));
  if (devtools) {
    event.preventDefault();
    event.stopPropagation();
  }
}, true);

// The window has no frame: a primary press on a drag region (and not on a
// control or an exempt element inside it) hands the move over to the shell.
document.addEventListener('mousedown', (event) => {
  if (event.button !== 0 || !hasShell()) return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || target.closest('button, input, textarea, select, a, label')) return;
  const marked = target.closest('[data-drag-region], [data-no-drag]');
  if (!marked || marked.hasAttribute('data-no-drag')) return;
  window.ky.window.startDragging().catch((error) => console.warn('startDragging falló:', error));
});

// ------------------------------------------------------------- elements ----
const el = {};
function collectElements() {
  for (const id of [
    'check-eula', 'btn-next', 'btn-back', 'btn-cancel', 'btn-pause', 'btn-browse',
    'install-target-input', 'text-required-space', 'text-disk-status',
    'footer-state-title', 'footer-state-detail', 'install-status-text', 'install-bar', 'extract-bar',
    'download-phase-card', 'extract-phase-card', 'install-file-name', 'install-percent',
    'install-speed-text', 'install-log', 'launcher-finish-status',
    'path-modal-overlay', 'btn-close-modal', 'cancel-modal-overlay', 'btn-abort-yes', 'btn-abort-no',
    'overwrite-modal-overlay', 'overwrite-modal-title', 'overwrite-modal-text', 'overwrite-action',
    'overwrite-target-path', 'overwrite-warning', 'overwrite-primary-help', 'btn-overwrite-yes', 'btn-overwrite-no',
  ]) {
    el[id] = $(id);
  }
}

function setNextLabel(text, iconClass) {
  const next = el['btn-next'];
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

function setStatusLine(text, isError) {
  const status = el['install-status-text'];
  status.textContent = text;
  status.classList.toggle('text-danger', Boolean(isError));
}

function runningStatusText() {
  if (installationPaused) return 'Instalación pausada';
  return el['extract-phase-card'].classList.contains('is-active') ? TEXT_EXTRACTING : TEXT_DOWNLOADING;
}

function applyPauseLook() {
  const pause = el['btn-pause'];
  pause.classList.toggle('is-paused', installationPaused);
  pause.setAttribute('aria-pressed', installationPaused ? 'true' : 'false');
  pause.querySelector('.btn-pause-label').textContent = installationPaused ? 'Reanudar' : 'Pausar';
}

// ----------------------------------------------------------------- steps ----
const STEP_FOOTERS = {
  1: ['Preparado para comenzar', 'Revisa y acepta las reglas de la comunidad'],
  2: ['Destino de instalación', 'Selecciona una carpeta con espacio suficiente'],
  3: ['Instalación en curso', 'El progreso de descarga se conserva si la conexión se interrumpe'],
  4: ['Cliente preparado', 'Finaliza para abrir Launcher.exe'],
};

function updateUI() {
  for (const row of document.querySelectorAll('[data-installer-step]')) {
    const step = Number(row.dataset.installerStep);
    row.classList.toggle('is-current', step === currentStep);
    row.classList.toggle('is-done', step < currentStep);
  }
  for (let step = 1; step <= totalSteps; step += 1) {
    $(`step-${step}`).classList.toggle('active', step === currentStep);
  }
  const [title, detail] = STEP_FOOTERS[currentStep];
  el['footer-state-title'].textContent = title;
  el['footer-state-detail'].textContent = detail;

  const { 'btn-back': back, 'btn-next': next, 'btn-cancel': cancel, 'btn-pause': pause } = el;
  pause.hidden = true;
  if (currentStep === 1) {
    back.hidden = true;
    next.hidden = false;
    cancel.hidden = false;
    setNextLabel('Siguiente', 'fa-chevron-right');
    next.disabled = !el['check-eula'].checked;
  } else if (currentStep === 2) {
    back.hidden = false;
    next.hidden = false;
    cancel.hidden = false;
    setNextLabel('Instalar', 'fa-download');
    next.disabled = false;
    refreshDiskState();
  } else if (currentStep === 3) {
    back.hidden = true;
    next.hidden = true;
    cancel.hidden = false;
    cancel.disabled = false;
    pause.hidden = false;
    if (!isInstalling) startInstallation();
  } else {
    back.hidden = true;
    next.hidden = false;
    next.disabled = false;
    setNextLabel('Finalizar');
    cancel.hidden = true;
  }
}

function goToStep(step) {
  currentStep = step;
  updateUI();
}

// ----------------------------------------------------------- disk state ----
async function refreshDiskState() {
  const match = /^\s*(\d+(?:\.\d+)?)/.exec(el['text-required-space'].textContent || '');
  let required = match ? parseFloat(match[1]) : 0;
  if (!required) required = FALLBACK_REQUIRED_GB;
  if (!hasShell()) return;

  let free;
  try {
    free = asNumber(await invoke('check_disk_space', { targetPath: el['install-target-input'].value }));
  } catch (error) {
    console.warn('check_disk_space falló:', error);
    return;
  }
  const status = el['text-disk-status'];
  const enough = free >= required;
  status.textContent = `${enough ? 'Óptimo' : 'Insuficiente'} (${free.toFixed(2)} GB libres)`;
  status.style.color = enough ? '#28a745' : '#dc3545';
  if (currentStep === 2) el['btn-next'].disabled = !enough;
}

// --------------------------------------------------------------- folders ----
function showPathRecommendation() {
  return new Promise((resolve) => {
    playSound(sounds.info);
    el['path-modal-overlay'].classList.add('active');
    el['btn-close-modal'].onclick = () => {
      el['path-modal-overlay'].classList.remove('active');
      setTimeout(resolve, 250);
    };
  });
}

async function pickFolderIntoField() {
  if (!hasShell()) return;
  const current = el['install-target-input'].value;
  let chosen;
  try {
    chosen = await window.ky.dialog.pickFolder(current || null);
  } catch (error) {
    console.warn('El selector de carpetas falló:', error);
    return;
  }
  if (!chosen) return;
  el['install-target-input'].value = chosen;
  pendingInstallationMode = 'clean';
  previousInstallPath = null;
  refreshDiskState();
}

async function onBrowse() {
  if (!pathWarningShown) {
    pathWarningShown = true;
    await showPathRecommendation();
  }
  await pickFolderIntoField();
}

function decisionTexts(info, chosen, proposed) {
  const current = info.currentVersion;
  if (info.sameVersion) {
    return {
      title: `Reparación limpia ${current}`,
      text: `Ya existe Ky Arvendel ${current} en la carpeta seleccionada.`,
      action: 'Borrar y reinstalar la misma versión',
      target: chosen,
      warning: 'Se eliminará TODO el contenido de esta carpeta, incluidos archivos personales y configuraciones. El borrado comenzará solamente después de completar la descarga.',
      help: 'Presiónalo solo si aceptas borrar esa instalación y volver a instalarla desde cero.',
      primary: 'Borrar y reinstalar',
    };
  }
  const reported = info.version !== null && info.version !== undefined;
  return {
    title: reported ? 'Actualización limpia disponible' : 'Cliente anterior detectado',
    text: reported
      ? `Se detectó Ky Arvendel ${info.version}. Se instalará la versión ${current}.`
      : `La instalación encontrada no informa su versión. Se instalará Ky Arvendel ${current}.`,
    action: `Instalar ${current} en una carpeta nueva`,
    target: proposed,
    warning: `La carpeta anterior se conservará sin cambios: ${chosen}`,
    help: reported
      ? 'Presiónalo para instalar la actualización limpia y conservar el cliente anterior.'
      : 'Presiónalo para crear una instalación limpia y conservar el cliente anterior.',
    primary: 'Instalar actualización',
  };
}

async function detectExistingClient() {
  const chosen = el['install-target-input'].value;
  pendingInstallationMode = 'clean';
  previousInstallPath = null;
  if (!hasShell()) {
    goToStep(3);
    return;
  }

  let info;
  try {
    info = await invoke('check_installed_client', { targetPath: chosen });
  } catch (error) {
    console.warn('check_installed_client falló:', error);
    return;
  }
  if (!info || !info.installed) {
    goToStep(3);
    return;
  }

  playSound(sounds.info);
  let proposed = null;
  if (!info.sameVersion) {
    try {
      proposed = String(await invoke('get_update_target_path', { existingTargetPath: chosen }));
    } catch (error) {
      playSound(sounds.error);
      await nativeMessage(`No se pudo preparar una carpeta limpia para la actualización.\nMotivo: ${errorText(error)}`);
      return;
    }
  }

  const texts = decisionTexts(info, chosen, proposed);
  el['overwrite-modal-title'].textContent = texts.title;
  el['overwrite-modal-text'].textContent = texts.text;
  el['overwrite-action'].textContent = texts.action;
  el['overwrite-target-path'].textContent = texts.target;
  el['overwrite-warning'].textContent = texts.warning;
  el['overwrite-primary-help'].textContent = texts.help;
  el['btn-overwrite-yes'].textContent = texts.primary;

  const overlay = el['overwrite-modal-overlay'];
  el['btn-overwrite-no'].onclick = async () => {
    overlay.classList.remove('active');
    await pickFolderIntoField();
  };
  el['btn-overwrite-yes'].onclick = async () => {
    previousInstallPath = chosen;
    if (info.sameVersion) {
      pendingInstallationMode = 'repair';
    } else {
      pendingInstallationMode = 'update';
      el['install-target-input'].value = proposed;
      await refreshDiskState();
    }
    overlay.classList.remove('active');
    goToStep(3);
  };
  overlay.classList.add('active');
}

// ---------------------------------------------------------- installation ----
function appendLogLine(text, className) {
  const log = el['install-log'];
  const line = document.createElement('div');
  line.className = className;
  line.textContent = text; // file names are data, never markup
  log.appendChild(line);
  log.scrollTop = log.scrollHeight;
}

function markDownloadDone() {
  el['download-phase-card'].classList.remove('is-active');
  el['download-phase-card'].classList.add('is-done');
  el['extract-phase-card'].classList.add('is-active');
}

function onInstallProgress(payload) {
  const overall = clampPercent(payload && payload.progress);
  el['install-bar'].style.width = `${Math.min(100, (overall / 70) * 100)}%`;
  el['extract-bar'].style.width = overall <= 70 ? '0%' : `${Math.min(100, ((overall - 70) / 30) * 100)}%`;
  el['install-percent'].textContent = `${Math.floor(overall)}%`;
  if (!installationPaused) setStatusLine(overall < 70 ? TEXT_DOWNLOADING : TEXT_EXTRACTING);
  if (overall >= 70) markDownloadDone();
  if (overall >= 99) el['extract-phase-card'].classList.add('is-done');
  const speed = payload && payload.speed;
  el['install-speed-text'].textContent = speed === undefined || speed === null ? '' : String(speed);
}

function onFileExtracting(payload) {
  const path = payload === undefined || payload === null ? '' : String(payload);
  markDownloadDone();
  if (!installationPaused) setStatusLine(TEXT_EXTRACTING);
  const chars = Array.from(path);
  el['install-file-name'].textContent = chars.length > 40
    ? `Instalando: ...${chars.slice(-37).join('')}`
    : `Instalando: ${path}`;
  appendLogLine(`[OK] Instalado: ${path}`, 'log-line text-success');
}

function resetInstallView() {
  el['install-bar'].style.width = '0%';
  el['extract-bar'].style.width = '0%';
  el['download-phase-card'].classList.add('is-active');
  el['download-phase-card'].classList.remove('is-done');
  el['extract-phase-card'].classList.remove('is-active', 'is-done');
  setStatusLine(TEXT_DOWNLOADING);
  applyPauseLook();
  el['install-log'].textContent = '';
  appendLogLine('[Sistema] Preparando disco destino...', 'log-line text-warning');
  el['install-file-name'].textContent = 'Conectando con Cloudflare...';
}

async function listenSafely(event, handler) {
  try {
    return await window.ky.listen(event, handler);
  } catch (error) {
    console.warn(`No se pudo escuchar ${event}:`, error);
    return null;
  }
}

function stopListening(unlisteners) {
  for (const unlisten of unlisteners) {
    if (typeof unlisten !== 'function') continue;
    try {
      unlisten();
    } catch (error) {
      console.warn('unlisten falló:', error);
    }
  }
}

async function startInstallation() {
  isInstalling = true;
  installationPaused = false;
  const target = el['install-target-input'].value;
  resetInstallView();
  if (!hasShell()) return;

  const unlisteners = [
    await listenSafely('install-progress', onInstallProgress),
    await listenSafely('fichero-extrayendo', onFileExtracting),
  ];
  installationRunning = true;
  try {
    await invoke('start_installation', {
      targetPath: target,
      installationMode: pendingInstallationMode,
      previousTargetPath: previousInstallPath,
    });
    installationRunning = false;
    stopListening(unlisteners);
    el['install-bar'].style.width = '100%';
    el['extract-bar'].style.width = '100%';
    for (const card of [el['download-phase-card'], el['extract-phase-card']]) {
      card.classList.remove('is-active');
      card.classList.add('is-done');
    }
    installationPaused = false;
    playSound(sounds.success);
    goToStep(4);
  } catch (error) {
    installationRunning = false;
    stopListening(unlisteners);
    installationPaused = false;
    el['btn-pause'].hidden = true;
    setStatusLine(`ERROR CRÍTICO: ${errorText(error)}`, true);
    el['btn-cancel'].disabled = false;
  }
}

async function onPauseClick() {
  const pause = el['btn-pause'];
  if (!installationRunning || !hasShell() || pause.disabled || cancelPromptOpen) return;
  const wanted = !installationPaused;
  pause.disabled = true;
  try {
    await invoke(wanted ? 'pause_installation' : 'resume_installation');
    installationPaused = wanted;
    applyPauseLook();
    setStatusLine(runningStatusText());
  } catch (error) {
    playSound(sounds.error);
    await nativeMessage(`No se pudo ${wanted ? 'pausar' : 'reanudar'} la instalación.\n\n${errorText(error)}`);
  } finally {
    pause.disabled = false;
  }
}

// ---------------------------------------------------------------- cancel ----
function closeInstaller() {
  if (currentStep === 4) {
    runFinish();
    return;
  }
  if (cancelPromptOpen) return;
  const active = isInstalling && currentStep === 3;
  cancelPrompt = { active, wasPaused: installationPaused };
  cancelPromptOpen = true;
  el['btn-pause'].disabled = true;
  // Freeze the transfer while the user decides; commands keep their order,
  // so a quick "Continuar" still resumes after this pause.
  if (active && !cancelPrompt.wasPaused && hasShell()) invoke('pause_installation').catch(() => {});
  if (active) setStatusLine('Instalación en espera de confirmación');
  playSound(sounds.error);
  el['cancel-modal-overlay'].classList.add('active');
}

function onCancelDismissed() {
  el['cancel-modal-overlay'].classList.remove('active');
  const { active, wasPaused } = cancelPrompt;
  if (active && !wasPaused && hasShell()) invoke('resume_installation').catch(() => {});
  installationPaused = wasPaused;
  applyPauseLook();
  el['btn-pause'].disabled = false;
  if (active) setStatusLine(runningStatusText());
  cancelPromptOpen = false;
}

function onCancelConfirmed() {
  el['cancel-modal-overlay'].classList.remove('active');
  cancelPromptOpen = false;
  fadeOut();
  setTimeout(async () => {
    if (hasShell()) {
      const targetPath = el['install-target-input'].value || runtimeDefaultPath;
      try {
        await invoke('abort_app', { targetPath });
      } catch (error) {
        console.warn('abort_app falló:', error);
      }
    }
    await closeWindowNow();
  }, 300);
}

// ---------------------------------------------------------------- finish ----
async function runFinish() {
  if (finishInProgress) return;
  const target = el['install-target-input'].value || runtimeDefaultPath;
  finishInProgress = true;
  el['btn-next'].disabled = true;
  setNextLabel('Abriendo Launcher.exe...');
  const status = el['launcher-finish-status'];
  status.textContent = 'Iniciando Launcher.exe desde la carpeta instalada...';
  try {
    if (!hasShell()) throw new Error('El motor nativo del instalador no está disponible.');
    const result = await invoke('launch_client', { targetPath: target });
    if (!result || !result.started || !asNumber(result.processId)) {
      throw new Error('Windows no confirmó el inicio del proceso.');
    }
    status.textContent = result.elevated
      ? `Launcher.exe iniciado con permisos de administrador (PID ${result.processId}).`
      : `Launcher.exe iniciado correctamente (PID ${result.processId}).`;
    fadeOut();
    setTimeout(closeWindowNow, 450);
  } catch (error) {
    finishInProgress = false;
    playSound(sounds.error);
    el['btn-next'].disabled = false;
    setNextLabel('Reintentar Launcher.exe');
    status.textContent = 'No se pudo iniciar Launcher.exe. El instalador permanecerá abierto.';
    await nativeMessage([
      '⚠️ No se pudo abrir Launcher.exe.',
      `Motivo: ${errorText(error)}`,
      `Ruta verificada: ${target}\\Launcher.exe`,
      'El instalador seguirá abierto para que puedas reintentar.',
    ].join('\n\n'));
  }
}

// ---------------------------------------------------------------- window ----
function minimizeWindow() {
  document.body.style.opacity = '0';
  setTimeout(async () => {
    if (hasShell()) {
      try {
        await window.ky.window.minimize();
      } catch (error) {
        console.warn('minimize falló:', error);
      }
    }
    // Back to the stylesheet's opacity, so that a later fade-out still works.
    setTimeout(() => document.body.style.removeProperty('opacity'), 500);
  }, 200);
}

async function centerAndShow() {
  if (!hasShell()) return;
  try {
    await window.ky.window.center();
    await window.ky.window.show();
  } catch (error) {
    console.warn('No se pudo mostrar la ventana:', error);
  }
}

// ------------------------------------------------------------ installer ----
function wireInstaller() {
  el['check-eula'].addEventListener('change', () => {
    el['btn-next'].disabled = !el['check-eula'].checked;
  });
  el['btn-back'].addEventListener('click', () => {
    if (currentStep > 1) goToStep(currentStep - 1);
  });
  el['btn-next'].addEventListener('click', () => {
    if (currentStep === 4) runFinish();
    else if (currentStep === 2) detectExistingClient();
    else if (currentStep < totalSteps) goToStep(currentStep + 1);
  });
  el['btn-cancel'].addEventListener('click', closeInstaller);
  el['btn-pause'].addEventListener('click', onPauseClick);
  el['btn-browse'].addEventListener('click', onBrowse);
  el['btn-abort-no'].addEventListener('click', onCancelDismissed);
  el['btn-abort-yes'].addEventListener('click', onCancelConfirmed);
}

function loadInstallerFigures() {
  if (!hasShell()) return;
  invoke('get_default_path').then((path) => {
    runtimeDefaultPath = String(path);
    el['install-target-input'].value = runtimeDefaultPath;
    refreshDiskState();
  }).catch((error) => console.warn('get_default_path falló:', error));

  invoke('get_required_space_dynamic').then((text) => {
    el['text-required-space'].textContent = String(text);
  }).catch((error) => {
    console.warn('get_required_space_dynamic falló:', error);
    el['text-required-space'].textContent = '2.45 GB';
  }).finally(refreshDiskState);
}

// ----------------------------------------------------------- uninstaller ----
function setSafetyNote(iconClass, text, danger) {
  const note = $('uninstall-safety-note');
  note.querySelector('i').className = `fa-solid ${iconClass}`;
  note.querySelector('.safety-text').textContent = text;
  note.classList.toggle('danger', Boolean(danger));
}

function showRemovalMode(hasManifest) {
  const start = $('btn-uninstall-start');
  if (registrationOnly) {
    setSafetyNote('fa-shield-halved', 'Solo se limpiará la integración obsoleta de Ky Arvendel en Windows.', false);
    start.textContent = 'Limpiar registro';
  } else if ($('remove-untracked-data').checked) {
    setSafetyNote('fa-triangle-exclamation', 'Se eliminarán todos los archivos y también la carpeta de instalación. Esta acción no se puede deshacer.', true);
    start.textContent = 'Eliminar todo';
  } else {
    setSafetyNote('fa-shield-halved', 'Se conservarán los datos personales y la carpeta permanecerá únicamente si contiene esos archivos.', false);
    start.textContent = 'Desinstalar';
  }
  if (!hasManifest && !registrationOnly) {
    setSafetyNote('fa-triangle-exclamation', 'No existe un registro válido de instalación. Ejecute primero el instalador de Ky Arvendel para reparar esta copia.', false);
  }
}

function showUninstallPanel(id) {
  for (const panel of document.querySelectorAll('.uninstall-panel')) {
    panel.classList.toggle('active', panel.id === id);
  }
}

function onUninstallProgress(payload) {
  const data = payload || {};
  const progress = clampPercent(data.progress);
  $('uninstall-status').textContent = data.status ? String(data.status) : 'Desinstalando...';
  $('uninstall-detail').textContent = data.detail ? String(data.detail) : '';
  $('uninstall-bar').style.width = `${progress}%`;
  $('uninstall-counter').textContent = `${asNumber(data.processed)} de ${asNumber(data.total)} archivos`;
  $('uninstall-percent').textContent = `${Math.round(progress)}%`;
  $('uninstall-eta').textContent = data.eta ? String(data.eta) : 'Calculando...';
}

async function startUninstall() {
  if (uninstallInProgress || !hasShell()) return;
  const start = $('btn-uninstall-start');
  const cancel = $('btn-uninstall-cancel');
  uninstallInProgress = true;
  start.disabled = true;
  start.hidden = true;
  cancel.disabled = true;
  showUninstallPanel('uninstall-progress-panel');

  const unlisten = await listenSafely('uninstall-progress', onUninstallProgress);
  try {
    const result = await invoke('start_uninstallation', {
      removeUntrackedData: registrationOnly ? false : $('remove-untracked-data').checked,
      cleanupOrphanedRegistrations: $('cleanup-orphaned-registrations').checked,
    }) || {};
    uninstallInProgress = false;
    uninstallCompleted = true;
    showUninstallPanel('uninstall-complete-panel');
    cancel.hidden = true;
    $('btn-uninstall-finish').hidden = false;
    const preserved = asNumber(result.preservedFiles);
    const cleaned = asNumber(result.removedOrphanedRegistrations);
    const suffix = cleaned > 0 ? ` · Registros anteriores limpiados: ${cleaned}` : '';
    $('uninstall-summary').textContent = registrationOnly
      ? `Registro obsoleto retirado${suffix}`
      : `Archivos eliminados: ${asNumber(result.removedFiles)} · Espacio liberado: ${formatBytes(result.removedBytes)} · Archivos conservados: ${preserved}${suffix}`;
    $('uninstall-result-text').textContent = registrationOnly
      ? 'La instalación incompleta fue retirada correctamente de Aplicaciones instaladas.'
      : preserved > 0
        ? 'Ky Arvendel fue retirado. Sus archivos personales y no registrados permanecen en la carpeta.'
        : 'Ky Arvendel fue retirado correctamente. Al finalizar se eliminará también su carpeta de instalación.';
    playSound(sounds.success);
  } catch (error) {
    uninstallInProgress = false;
    cancel.disabled = false;
    start.disabled = false;
    start.hidden = false;
    start.textContent = 'Reintentar';
    $('uninstall-status').textContent = 'No se pudo completar';
    $('uninstall-detail').textContent = errorText(error);
    $('uninstall-eta').textContent = 'Revise el mensaje e inténtelo nuevamente.';
    playSound(sounds.error);
  } finally {
    stopListening([unlisten]);
  }
}

async function finalUninstallClose() {
  if (uninstallFinishInProgress) return;
  uninstallFinishInProgress = true;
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

function closeUninstaller() {
  if (uninstallInProgress) return;
  if (uninstallCompleted) {
    finalUninstallClose();
    return;
  }
  closeWithFade();
}

function startUninstallMode(info) {
  $('installer-app').hidden = true;
  $('uninstaller-app').hidden = false;
  document.title = `${runtimeDisplayName} · Desinstalador`;

  registrationOnly = info.registrationOnly === true;
  const orphaned = Math.max(0, asNumber(info.orphanedRegistrations));
  const hasManifest = info.hasManifest === true;

  $('uninstall-version').textContent = info.version ? String(info.version) : 'Sin registro';
  $('uninstall-file-count').textContent = registrationOnly
    ? 'Archivos ya retirados'
    : `${asNumber(info.trackedFiles)} archivos`;
  const path = $('uninstall-target-path');
  path.textContent = info.targetPath ? String(info.targetPath) : 'No disponible';
  path.title = info.targetPath ? String(info.targetPath) : 'No disponible';
  $('uninstall-estimated-size').textContent = registrationOnly ? '0 B' : formatBytes(info.estimatedSizeBytes);

  if (orphaned > 0) {
    $('cleanup-orphaned-option').hidden = false;
    $('cleanup-orphaned-registrations').checked = true;
    $('cleanup-orphaned-description').textContent = orphaned === 1
      ? 'Se encontró 1 registro anterior de Ky Arvendel cuya carpeta ya no contiene una instalación válida.'
      : `Se encontraron ${orphaned} registros anteriores de Ky Arvendel cuyas carpetas ya no contienen instalaciones válidas.`;
    document.querySelector('.uninstaller-content').classList.add('has-orphaned-registrations');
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
  $('btn-uninstall-finish').addEventListener('click', finalUninstallClose);

  setTimeout(() => document.body.classList.add('window-loaded'), 100);
  centerAndShow();
}

// ----------------------------------------------------------------- start ----
async function start() {
  collectElements();

  if (hasShell()) {
    try {
      const info = (await invoke('get_runtime_installer_info')) || {};
      runtimeDisplayName = info.displayName ? String(info.displayName) : 'Ky Arvendel';
      $('installer-version-title').textContent = runtimeDisplayName.toUpperCase();
      $('sidebar-client-line').textContent = `EPISODIO 3 · CLIENTE ${info.clientVersion ? info.clientVersion : '5.1'}`;
      document.title = `${runtimeDisplayName} · Instalador`;
    } catch (error) {
      console.warn('get_runtime_installer_info falló:', error);
    }

    try {
      const mode = await invoke('get_app_mode');
      if (mode && mode.mode === 'uninstall') {
        startUninstallMode(mode);
        return;
      }
    } catch (error) {
      console.warn('get_app_mode falló; se continúa como instalador:', error);
    }

    invoke('check_hardware_profile').then((profile) => {
      if (profile === 'LOW_SPECS') {
        document.body.classList.add('low-specs-mode');
        const emblem = document.querySelector('.forging-portal-wrapper');
        if (emblem) emblem.hidden = true;
      }
    }).catch((error) => console.warn('check_hardware_profile falló:', error));
  }

  setTimeout(() => document.body.classList.add('window-loaded'), 100);
  tryStartIntro();
  document.addEventListener('click', tryStartIntro, { once: true });
  await centerAndShow();
  wireInstaller();
  loadInstallerFigures();
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target && target.closest('button, .window-btn, .modal-btn')) playSound(sounds.click);
  });
}

document.addEventListener('DOMContentLoaded', start);
