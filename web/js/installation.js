// The installation on step 3, as one state machine:
//
//   idle ──start──▶ running ⇄ paused        (the pause button)
//   running, paused ──Cancelar──▶ asking     (the cancel prompt; the
//                                            transfer is held meanwhile)
//   asking ──Continuar──▶ running or paused  (what the player had chosen)
//   running, paused, asking ──the run ends──▶ done or failed
//
// done and failed are final: no command reaches a run that has ended, and
// its last words (the finish step, or the error) stay on screen. The wizard
// starts a run when it enters its installation step and moves on to the
// finish step when the run answers 'done'.
import {
  $, closeWindowNow, fadeOut, hasShell, invoke, listenSafely, nativeMessage, stopListening,
} from './native.js';
import { errorText, installingLine, progressSplit, TEXT_DOWNLOADING, TEXT_EXTRACTING, TEXT_PAUSED } from './rules.js';
import { playSound, sounds } from './sounds.js';
import { closeDialog, isDialogOpen, openDialog } from './dialogs.js';
import { focusLost, folderText, runtime, setBar } from './page.js';

let phase = 'idle';
// The pause button's call while it is unanswered: {wanted: 'running' | 'paused', settled}.
let toggle = null;
// While asking: the state Continuar goes back to.
let resumeTo = null;

export const installationPhase = () => phase;
export const installationStarted = () => phase !== 'idle';
const live = () => phase === 'running' || phase === 'paused' || phase === 'asking';

function setStatusLine(text, isError) {
  const status = $('install-status-text');
  // Errors interrupt whatever a screen reader is saying; progress waits its turn.
  status.setAttribute('aria-live', isError ? 'assertive' : 'polite');
  status.textContent = text;
  status.classList.toggle('text-danger', Boolean(isError));
}

function phaseText() {
  return $('extract-phase-card').classList.contains('is-active') ? TEXT_EXTRACTING : TEXT_DOWNLOADING;
}

// The pause button and the status line for a running or paused run.
function showRunState(state) {
  const paused = state === 'paused';
  const pause = $('btn-pause');
  pause.classList.toggle('is-paused', paused);
  pause.setAttribute('aria-pressed', paused ? 'true' : 'false');
  pause.querySelector('.btn-pause-label').textContent = paused ? 'Reanudar' : 'Pausar';
  setStatusLine(paused ? TEXT_PAUSED : phaseText());
}

function appendLogLine(text, className) {
  const log = $('install-log');
  const line = document.createElement('div');
  line.className = className;
  line.textContent = text; // file names are data, never markup
  log.appendChild(line);
  log.scrollTop = log.scrollHeight;
}

function markDownloadDone() {
  $('download-phase-card').classList.remove('is-active');
  $('download-phase-card').classList.add('is-done');
  $('extract-phase-card').classList.add('is-active');
}

function onInstallProgress(payload) {
  const split = progressSplit(payload && payload.progress);
  setBar('install-bar', split.download);
  setBar('extract-bar', split.extract);
  $('install-percent').textContent = split.percent;
  if (split.downloadDone) markDownloadDone();
  if (split.extractDone) $('extract-phase-card').classList.add('is-done');
  if (phase === 'running') setStatusLine(split.phaseText);
  const speed = payload && payload.speed;
  $('install-speed-text').textContent = speed === undefined || speed === null ? '' : String(speed);
}

function onFileExtracting(payload) {
  const path = payload === undefined || payload === null ? '' : String(payload);
  markDownloadDone();
  if (phase === 'running') setStatusLine(TEXT_EXTRACTING);
  $('install-file-name').textContent = installingLine(path);
  appendLogLine(`[OK] Instalado: ${path}`, 'log-line text-success');
}

function resetInstallView() {
  setBar('install-bar', 0);
  setBar('extract-bar', 0);
  $('download-phase-card').classList.add('is-active');
  $('download-phase-card').classList.remove('is-done');
  $('extract-phase-card').classList.remove('is-active', 'is-done');
  showRunState('running');
  $('install-log').textContent = '';
  appendLogLine('[Sistema] Preparando disco destino...', 'log-line text-warning');
  $('install-file-name').textContent = 'Conectando con Cloudflare...';
}

// A run that ends while the player is being asked ends the question too.
function endAsking() {
  resumeTo = null;
  if (isDialogOpen('cancel-modal-overlay')) closeDialog('cancel-modal-overlay');
}

// Resolves with how the run ended: 'done' or 'failed'; outside the shell
// the page shows the start of a run that never answers.
export async function startInstallation(request) {
  if (phase !== 'idle') return null;
  phase = 'running';
  resetInstallView();
  if (!hasShell()) return null;
  return followRun(() => invoke('start_installation', request));
}

// A page loaded again while its installation runs on (the window reloads it
// when its render process dies): the same run followed from its last
// progress to its end, never a second one started.
export async function followRunningInstallation(state) {
  if (phase !== 'idle' || !hasShell()) return null;
  phase = 'running';
  resetInstallView();
  $('install-log').textContent = '';
  appendLogLine('[Sistema] Instalación en curso recuperada', 'log-line text-warning');
  onInstallProgress({ progress: Number(state.progress) || 0, speed: state.speed });
  return followRun(() => invoke('wait_installation'));
}

async function followRun(untilEnd) {
  const unlisteners = [
    await listenSafely('install-progress', onInstallProgress),
    await listenSafely('fichero-extrayendo', onFileExtracting),
  ];
  try {
    await untilEnd();
    stopListening(unlisteners);
    endAsking();
    phase = 'done';
    setBar('install-bar', 100);
    setBar('extract-bar', 100);
    for (const card of [$('download-phase-card'), $('extract-phase-card')]) {
      card.classList.remove('is-active');
      card.classList.add('is-done');
    }
    playSound(sounds.success);
  } catch (error) {
    stopListening(unlisteners);
    endAsking();
    phase = 'failed';
    $('btn-pause').hidden = true;
    setStatusLine(`ERROR CRÍTICO: ${errorText(error)}`, true);
    $('btn-cancel').disabled = false;
    // Cancel is the only way on.
    if (focusLost()) $('btn-cancel').focus();
  }
  return phase;
}

// The pause button: running ⇄ paused. Disabled while its call is unanswered.
export async function onPauseClick() {
  const pause = $('btn-pause');
  if ((phase !== 'running' && phase !== 'paused') || !hasShell() || pause.disabled || toggle) return;
  const wanted = phase === 'paused' ? 'running' : 'paused';
  pause.disabled = true;
  let settle;
  toggle = { wanted, settled: new Promise((resolve) => { settle = resolve; }) };
  try {
    await invoke(wanted === 'paused' ? 'pause_installation' : 'resume_installation');
    // Asked meanwhile: Continuar goes back to what the player chose.
    if (phase === 'asking') resumeTo = wanted;
    else if (live()) {
      phase = wanted;
      showRunState(phase);
    }
  } catch (error) {
    playSound(sounds.error);
    await nativeMessage(`No se pudo ${wanted === 'paused' ? 'pausar' : 'reanudar'} la instalación.\n\n${errorText(error)}`);
  } finally {
    toggle = null;
    settle();
    if (phase !== 'asking') pause.disabled = false;
  }
}

// Cancel and the header close button before the finish step.
export function askToCancel() {
  if (isDialogOpen('cancel-modal-overlay')) return;
  if (phase === 'running' || phase === 'paused') {
    // Hold the transfer while the player decides. A pause button call still
    // unanswered is ordered before this one, so the transfer ends up held
    // whatever it answers.
    if ((phase === 'running' || toggle) && hasShell()) invoke('pause_installation').catch(() => {});
    resumeTo = phase;
    phase = 'asking';
    $('btn-pause').disabled = true;
    setStatusLine('Instalación en espera de confirmación');
  }
  playSound(sounds.error);
  openDialog('cancel-modal-overlay', 'btn-abort-no');
}

// "Continuar".
export async function onCancelDismissed() {
  closeDialog('cancel-modal-overlay');
  if (phase !== 'asking') return;
  // A pause button call still unanswered decides what the player chose.
  if (toggle) await toggle.settled;
  if (phase !== 'asking') return;
  if (resumeTo === 'running' && hasShell()) invoke('resume_installation').catch(() => {});
  phase = resumeTo;
  resumeTo = null;
  showRunState(phase);
  $('btn-pause').disabled = false;
}

// "Sí, Cancelar": the native side ends the process during abort_app.
export function onCancelConfirmed() {
  closeDialog('cancel-modal-overlay');
  fadeOut();
  setTimeout(async () => {
    if (hasShell()) {
      try {
        await invoke('abort_app', { targetPath: folderText() || runtime.defaultPath });
      } catch (error) {
        console.warn('abort_app falló:', error);
      }
    }
    await closeWindowNow();
  }, 300);
}
