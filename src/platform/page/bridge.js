// window.ky: the page's only way to the native side. Injected before the
// page's own script by both windows; the native side appends the call with
// its settings:
//   ({installerScripts: true|false, nativeDragRegions: true|false})
// nativeDragRegions: the view moves the window itself from the regions the
// stylesheet marks (app-region: drag), and the page asks for no drag.
// Two transports carry the same messages. WebKitGTK's script message handler
// answers each postMessage with a promise. WebView2's channel has no answers:
// each message carries a request id, and the native side posts back
// {id, answer} for it, or {events: [[name, payload], ...]} for a batch of
// events.
((settings) => {
  'use strict';
  if ('ky' in window) return;

  // Every answer is a JSON text (or, on WebView2, the JSON value itself):
  // {"ok": VALUE} or {"error": "TEXT"}. The rejection reason is the text
  // itself, which the page shows as it is.
  const settle = (answer) => {
    if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw String(answer.error);
    return answer.ok;
  };
  const failure = (error) => {
    throw error instanceof Error ? error.message : String(error);
  };

  let send;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const webview = window.chrome && window.chrome.webview;
  if (handlers && handlers.ky) {
    const port = handlers.ky;
    send = (message) => port.postMessage(JSON.stringify(message)).then((reply) => settle(JSON.parse(reply)), failure);
  } else if (webview && typeof webview.postMessage === 'function') {
    const waiting = new Map();
    let next = 1;
    webview.addEventListener('message', (event) => {
      const data = event.data;
      if (data === null || typeof data !== 'object') return;
      if (Array.isArray(data.events)) {
        window.__kyDispatchEvents(data.events);
        return;
      }
      const pending = waiting.get(data.id);
      if (!pending) return;
      waiting.delete(data.id);
      const answer = data.answer;
      if (answer === null || typeof answer !== 'object') {
        pending.reject('Respuesta no válida del programa.');
        return;
      }
      try {
        pending.resolve(settle(answer));
      } catch (reason) {
        pending.reject(reason);
      }
    });
    send = (message) =>
      new Promise((resolve, reject) => {
        const id = next++;
        waiting.set(id, { resolve, reject });
        try {
          webview.postMessage(JSON.stringify({ id, message }));
        } catch (error) {
          waiting.delete(id);
          reject(error instanceof Error ? error.message : String(error));
        }
      });
  } else {
    return;
  }

  const listeners = new Map();
  Object.defineProperty(window, '__kyDispatchEvents', {
    value: (batch) => {
      for (const [event, payload] of batch) {
        const set = listeners.get(event);
        if (!set) continue;
        for (const handler of Array.from(set)) {
          try {
            handler(payload);
          } catch (error) {
            console.error(`ky: el oyente de ${event} falló`, error);
          }
        }
      }
    },
  });

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('ky.listen necesita una función');
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    // A wrapper per call, so listening twice with one handler needs two unlistens.
    const entry = (payload) => handler(payload);
    listeners.get(name).add(entry);
    const unlisten = () => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
    return Promise.resolve(unlisten);
  };

  // The uninstaller's page only closes, minimises and drags its window; the
  // native side refuses the rest for it too.
  const windowOp = (action) => () => send({ op: 'window', action });
  const windowOps = { close: windowOp('close'), minimize: windowOp('minimize'), startDragging: windowOp('startDragging') };
  const members = { invoke: (cmd, args) => send({ op: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }), listen };
  if (settings.installerScripts) {
    windowOps.center = windowOp('center');
    windowOps.show = windowOp('show');
    members.dialog = Object.freeze({
      pickFolder: (startPath) =>
        send({ op: 'pickFolder', path: typeof startPath === 'string' && startPath !== '' ? startPath : null }),
      message: (text) => send({ op: 'message', text: String(text === undefined ? '' : text) }),
      confirm: (text) => send({ op: 'confirm', text: String(text === undefined ? '' : text) }),
    });
  }
  // A setting, not an operation: not listed among the window's members.
  Object.defineProperty(windowOps, 'dragsNatively', { value: settings.nativeDragRegions === true, enumerable: false });
  members.window = Object.freeze(windowOps);
  const ky = Object.freeze(members);
  Object.defineProperty(window, 'ky', { value: ky, enumerable: true });

  if (!settings.installerScripts) return;

  // The page's alert and confirm become native dialogs that never block its
  // script; confirm answers with a promise of the user's choice.
  window.alert = (text) => {
    ky.dialog.message(text).catch((error) => console.warn('ky: alert falló', error));
  };
  window.confirm = (text) => ky.dialog.confirm(text);

  // Links meant to leave the page open in the system's own handler.
  const external = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : null;
    const link = start && start.closest('a[href]');
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!external.has(url.protocol)) return;
    event.preventDefault();
    send({ op: 'openUrl', url: url.href }).catch((error) => console.warn('ky: no se pudo abrir el enlace', error));
  }, true);
})
