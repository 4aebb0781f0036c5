'use strict';
// A stand-in for the shell's window.ky, installed before the page's script.
// Serialised into the page by Playwright, so it must not close over anything.
// The test steers it through window.__ky: answers per command, pending calls
// it settles by hand, events it emits, and everything the page asked for.
function installFakeKy(config) {
  const state = {
    answers: config.answers,
    calls: [],
    pending: [],
    listeners: {},
    windowOps: [],
    messages: [],
    pickFolderStarts: [],
    pickFolderAnswers: config.pickFolderAnswers || [],
    sounds: [],
  };
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  state.settle = (cmd, outcome) => {
    const index = state.pending.findIndex((p) => p.cmd === cmd);
    if (index < 0) throw new Error(`no pending call of ${cmd}`);
    const [call] = state.pending.splice(index, 1);
    if ('error' in outcome) call.reject(outcome.error);
    else call.resolve(copy(outcome.ok));
  };
  state.emit = (event, payload) => {
    const handlers = [...(state.listeners[event] || [])];
    for (const handler of handlers) handler(copy(payload));
    return handlers.length;
  };
  state.listenerCount = (event) => (state.listeners[event] ? state.listeners[event].size : 0);
  state.callsOf = (cmd) => state.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  // Sounds are observed, not played: headless Chromium has no audio device.
  HTMLMediaElement.prototype.play = function play() {
    state.sounds.push(decodeURIComponent(new URL(this.src).pathname.split('/').pop()));
    return Promise.resolve();
  };

  const op = (name) => (...args) => {
    state.windowOps.push(name);
    return Promise.resolve(args.length ? null : undefined);
  };
  const ky = {
    invoke(cmd, args) {
      state.calls.push({ cmd, args: copy(args) });
      const answer = state.answers[cmd];
      if (!answer) return Promise.reject(`Comando desconocido: ${cmd}`);
      if (answer.pending) {
        return new Promise((resolve, reject) => state.pending.push({ cmd, resolve, reject }));
      }
      if ('error' in answer) return Promise.reject(answer.error);
      return Promise.resolve(copy(answer.ok));
    },
    listen(event, handler) {
      (state.listeners[event] = state.listeners[event] || new Set()).add(handler);
      return Promise.resolve(() => state.listeners[event].delete(handler));
    },
    window: Object.freeze(Object.defineProperty({
      close: op('close'), minimize: op('minimize'), center: op('center'),
      show: op('show'), startDragging: op('startDragging'),
    }, 'dragsNatively', { value: config.dragsNatively === true, enumerable: false })),
    dialog: Object.freeze({
      pickFolder(startPath) {
        state.pickFolderStarts.push(startPath);
        return Promise.resolve(state.pickFolderAnswers.length ? state.pickFolderAnswers.shift() : null);
      },
      message(text) {
        state.messages.push(text);
        return Promise.resolve();
      },
      confirm(text) {
        state.messages.push(text);
        return Promise.resolve(true);
      },
    }),
  };
  window.__ky = state;
  if (config.withShell !== false) {
    Object.defineProperty(window, 'ky', { value: Object.freeze(ky), writable: false, configurable: false });
  }
}

module.exports = { installFakeKy };
