// The native side, reached only through window.ky (injected by the shell
// before the page's scripts run). Without it the page is a plain document
// opened in a browser, and every native step is skipped.

export const $ = (id) => document.getElementById(id);

export function hasShell() {
  return typeof window.ky === 'object' && window.ky !== null;
}

export function invoke(cmd, args) {
  return window.ky.invoke(cmd, args || {});
}

export async function nativeMessage(text) {
  if (!hasShell() || !window.ky.dialog) {
    console.warn(text);
    return;
  }
  try {
    await window.ky.dialog.message(text);
  } catch (error) {
    console.warn('No se pudo mostrar el mensaje:', error);
  }
}

export async function pickFolder(start) {
  if (!hasShell() || !window.ky.dialog) return null;
  try {
    return await window.ky.dialog.pickFolder(start || null);
  } catch (error) {
    console.warn('El selector de carpetas falló:', error);
    return null;
  }
}

export async function listenSafely(event, handler) {
  try {
    return await window.ky.listen(event, handler);
  } catch (error) {
    console.warn(`No se pudo escuchar ${event}:`, error);
    return null;
  }
}

export function stopListening(unlisteners) {
  for (const unlisten of unlisteners) {
    if (typeof unlisten !== 'function') continue;
    try {
      unlisten();
    } catch (error) {
      console.warn('unlisten falló:', error);
    }
  }
}

async function windowOperation(name) {
  if (!hasShell()) return false;
  try {
    await window.ky.window[name]();
    return true;
  } catch (error) {
    console.warn(`La operación de ventana ${name} falló:`, error);
    return false;
  }
}

export async function closeWindowNow() {
  if (await windowOperation('close')) return;
  window.close();
}

export function fadeOut() {
  document.body.style.removeProperty('opacity');
  document.body.classList.remove('window-loaded');
  document.body.classList.add('window-closing');
}

export async function closeWithFade() {
  fadeOut();
  await new Promise((resolve) => setTimeout(resolve, 300));
  await closeWindowNow();
}

export async function centerAndShow() {
  if (await windowOperation('center')) await windowOperation('show');
}

export function minimizeWindow() {
  document.body.style.opacity = '0';
  setTimeout(async () => {
    await windowOperation('minimize');
    // Back to the stylesheet's opacity, so that a later fade-out still works.
    setTimeout(() => document.body.style.removeProperty('opacity'), 500);
  }, 200);
}
