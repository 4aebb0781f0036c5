// The wizard's four steps: the sidebar, the step views, the footer, and the
// disk state of the folder step.
import { $, hasShell, invoke } from './native.js';
import { asNumber, diskStatus, requiredGigabytes } from './rules.js';
import { installationStarted, startInstallation } from './installation.js';

export const TOTAL_STEPS = 4;
let currentStep = 1;

// Replaced at start from the native side.
export const runtime = {
  defaultPath: 'C:\\Juegos\\Ky Arvendel - Cliente 5.1',
  displayName: 'Ky Arvendel',
};

export const stepNow = () => currentStep;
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
  for (let step = 1; step <= TOTAL_STEPS; step += 1) {
    $(`step-${step}`).classList.toggle('active', step === currentStep);
  }
  const [title, detail] = STEP_FOOTERS[currentStep];
  $('footer-state-title').textContent = title;
  $('footer-state-detail').textContent = detail;

  const back = $('btn-back');
  const next = $('btn-next');
  const cancel = $('btn-cancel');
  const pause = $('btn-pause');
  pause.hidden = true;
  back.hidden = currentStep !== 2;
  next.hidden = currentStep === 3;
  cancel.hidden = currentStep === 4;
  if (currentStep === 1) {
    setNextLabel('Siguiente', 'fa-chevron-right');
    next.disabled = !$('check-eula').checked;
  } else if (currentStep === 2) {
    setNextLabel('Instalar', 'fa-download');
    next.disabled = false;
    refreshDiskState();
  } else if (currentStep === 3) {
    cancel.disabled = false;
    pause.hidden = false;
    if (!installationStarted()) startInstallation();
  } else {
    next.disabled = false;
    setNextLabel('Finalizar');
  }
}

export function goToStep(step) {
  currentStep = step;
  updateUI();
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
  if (currentStep === 2) $('btn-next').disabled = !state.enough;
}

export function loadInstallerFigures() {
  if (!hasShell()) return;
  invoke('get_default_path').then((path) => {
    runtime.defaultPath = String(path);
    $('install-target-input').value = runtime.defaultPath;
    refreshDiskState();
  }).catch((error) => console.warn('get_default_path falló:', error));

  invoke('get_required_space_dynamic').then((text) => {
    $('text-required-space').textContent = String(text);
  }).catch((error) => {
    console.warn('get_required_space_dynamic falló:', error);
    $('text-required-space').textContent = '2.45 GB';
  }).finally(refreshDiskState);
}
