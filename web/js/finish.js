// The last step: start Launcher.exe and close, or stay open for a retry.
import { $, closeWindowNow, fadeOut, hasShell, invoke, nativeMessage } from './native.js';
import { asNumber, errorText, finishMessage } from './rules.js';
import { playSound, sounds } from './sounds.js';
import { folderText, runtime, setNextLabel } from './page.js';

let finishInProgress = false;

export async function runFinish() {
  if (finishInProgress) return;
  const target = folderText() || runtime.defaultPath;
  finishInProgress = true;
  $('btn-next').disabled = true;
  setNextLabel('Abriendo Launcher.exe...');
  const status = $('launcher-finish-status');
  status.setAttribute('aria-live', 'polite');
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
    $('btn-next').disabled = false;
    setNextLabel('Reintentar Launcher.exe');
    status.setAttribute('aria-live', 'assertive');
    status.textContent = 'No se pudo iniciar Launcher.exe. El instalador permanecerá abierto.';
    await nativeMessage(finishMessage(errorText(error), target));
  }
}
