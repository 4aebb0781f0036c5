// The installer's wizard as one state machine, like the installation's:
//
//   agreement ──next──▶ folder ──install──▶ installing ──installed──▶ finished
//       ▲                  │
//       └──────back────────┘
//
// A transition leaves a step through its exit handler, draws the new step
// (sidebar, view, footer) and enters it through its own handler; when the
// control that had the focus is gone with the old step, the new step's own
// control takes it. An action bound to the transition runs once the new step
// is on screen. Starting the installation is such an action, so only the one
// way into 'installing' starts it, and a run never starts twice. An event
// the current step has no transition for is ignored.
import { $ } from './native.js';
import { focusLost, folderText, setNextLabel } from './page.js';
import { loadInstallerFigures, refreshDiskState, setNextFollowsDisk } from './disk.js';
import { detectExistingClient, onBrowse, plan } from './folder.js';
import {
  askToCancel, followRunningInstallation, onCancelConfirmed, onCancelDismissed, onPauseClick, startInstallation,
} from './installation.js';
import { runFinish } from './finish.js';

const STEPS = {
  agreement: {
    number: 1,
    control: 'check-eula',
    footer: ['Preparado para comenzar', 'Revisa y acepta las reglas de la comunidad'],
    enter() {
      setNextLabel('Siguiente', 'fa-chevron-right');
      $('btn-next').disabled = !$('check-eula').checked;
    },
    next: () => fire('next'),
  },
  folder: {
    number: 2,
    control: 'btn-next',
    footer: ['Destino de instalación', 'Selecciona una carpeta con espacio suficiente'],
    enter() {
      setNextLabel('Instalar', 'fa-download');
      $('btn-next').disabled = false;
      setNextFollowsDisk(true);
      refreshDiskState();
    },
    exit() {
      setNextFollowsDisk(false);
    },
    async next() {
      if (await detectExistingClient()) fire('install');
    },
  },
  installing: {
    number: 3,
    control: 'btn-pause',
    footer: ['Instalación en curso', 'El progreso de descarga se conserva si la conexión se interrumpe'],
    enter() {
      $('btn-cancel').disabled = false;
      $('btn-pause').hidden = false;
    },
  },
  finished: {
    number: 4,
    control: 'btn-next',
    footer: ['Cliente preparado', 'Finaliza para abrir Launcher.exe'],
    enter() {
      $('btn-next').disabled = false;
      setNextLabel('Finalizar');
    },
    next: runFinish,
  },
};

const TRANSITIONS = {
  agreement: { next: { to: 'folder' }, resume: { to: 'installing', run: followInstallation } },
  folder: { back: { to: 'agreement' }, install: { to: 'installing', run: beginInstallation } },
  installing: { installed: { to: 'finished' } },
  finished: {},
};

// The markup is drawn as the first step.
let current = 'agreement';

// What every step shows alike; the buttons a step uses are shown by it.
function draw(name) {
  const { number, footer } = STEPS[name];
  for (const row of document.querySelectorAll('[data-installer-step]')) {
    const step = Number(row.dataset.installerStep);
    row.classList.toggle('is-current', step === number);
    row.classList.toggle('is-done', step < number);
    if (step === number) row.setAttribute('aria-current', 'step');
    else row.removeAttribute('aria-current');
  }
  for (const step of Object.values(STEPS)) {
    $(`step-${step.number}`).classList.toggle('active', step.number === number);
  }
  $('footer-state-title').textContent = footer[0];
  $('footer-state-detail').textContent = footer[1];
  $('btn-pause').hidden = true;
  $('btn-back').hidden = name !== 'folder';
  $('btn-next').hidden = name === 'installing';
  $('btn-cancel').hidden = name === 'finished';
}

function fire(event) {
  const transition = TRANSITIONS[current][event];
  if (!transition) return;
  const leaving = STEPS[current];
  if (leaving.exit) leaving.exit();
  current = transition.to;
  draw(current);
  STEPS[current].enter();
  if (focusLost()) $(STEPS[current].control).focus();
  if (transition.run) transition.run();
}

async function beginInstallation() {
  const request = {
    targetPath: folderText(),
    installationMode: plan.mode,
    previousTargetPath: plan.previousPath,
  };
  // Only the player's explicit answer about a folder others can change.
  if (plan.allowShared) request.allowSharedFolder = true;
  const outcome = await startInstallation(request);
  if (outcome === 'done') fire('installed');
}

// The installation the native side still runs (the page was loaded again).
let running = null;

async function followInstallation() {
  const outcome = await followRunningInstallation(running);
  if (outcome === 'done') fire('installed');
}

// Straight to the installation step, for a run that is already going.
export function resumeWizard(state) {
  running = state;
  $('install-target-input').value = state.targetPath ? String(state.targetPath) : '';
  fire('resume');
}

// Cancel and the header close button: closing the finished wizard starts
// the client, as Finalizar does.
export function closeInstaller() {
  if (current === 'finished') runFinish();
  else askToCancel();
}

export function startWizard() {
  $('check-eula').addEventListener('change', () => {
    $('btn-next').disabled = !$('check-eula').checked;
  });
  $('btn-back').addEventListener('click', () => fire('back'));
  $('btn-next').addEventListener('click', () => {
    const step = STEPS[current];
    if (step.next) step.next();
  });
  $('btn-cancel').addEventListener('click', closeInstaller);
  document.querySelector('#installer-app .window-btn-close').addEventListener('click', closeInstaller);
  $('btn-pause').addEventListener('click', onPauseClick);
  $('btn-browse').addEventListener('click', onBrowse);
  $('btn-abort-no').addEventListener('click', onCancelDismissed);
  $('btn-abort-yes').addEventListener('click', onCancelConfirmed);
  loadInstallerFigures();
}
