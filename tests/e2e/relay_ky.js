'use strict';
// The page's window.ky when the native side is a real `kyctl bridge` behind
// relay.js: commands go out as POST /__ky/invoke, events come back in
// batches over one Server-Sent-Events stream (/__ky/events). Window
// operations, native dialogs and the folder picker have no bridge behind
// them; they are recorded and answered from the test's script, as
// fake_ky.js does. The shim also keeps what the page went through: events
// received and dispatched, frame gaps and long tasks.

// The real window shell hands events to the page once per flush, and of the
// progress events in one flush only the newest of each name is worth
// drawing; everything else, each file report included, keeps its place and
// order.
const COALESCED_EVENTS = ['install-progress', 'uninstall-progress'];
function coalesceBatch(batch, coalesced) {
  const lastIndex = new Map();
  batch.forEach((message, index) => {
    if (coalesced.includes(message.event)) lastIndex.set(message.event, index);
  });
  return batch.filter((message, index) => !lastIndex.has(message.event) || lastIndex.get(message.event) === index);
}

// Runs in the page before its own script. Only `coalesceBatch` and
// `COALESCED_EVENTS` are in scope (relayInitScript puts them there).
function installRelayKy(config) {
  const state = {
    calls: [],
    windowOps: [],
    messages: [],
    pickFolderStarts: [],
    pickFolderAnswers: config.pickFolderAnswers || [],
    confirmAnswers: config.confirmAnswers || [],
    listeners: {},
    sounds: [],
    // Figures for the event-rate measurement; times are performance.now().
    batches: [],
    received: {},
    dispatched: {},
    frames: [],
    longTasks: [],
  };
  const bump = (table, name) => { table[name] = (table[name] || 0) + 1; };
  state.callsOf = (cmd) => state.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  const stream = new EventSource('/__ky/events');
  const opened = new Promise((resolve) => stream.addEventListener('open', resolve, { once: true }));
  const waiting = new Map();
  let lastCall = 0;
  stream.addEventListener('answer', (message) => {
    const answer = JSON.parse(message.data);
    const call = waiting.get(answer.id);
    if (!call) return;
    waiting.delete(answer.id);
    call.record.answeredAt = performance.now();
    // Rejected with the text itself, as the shell does.
    if ('error' in answer) call.reject(answer.error);
    else call.resolve(answer.ok);
  });
  stream.addEventListener('batch', (message) => {
    const batch = JSON.parse(message.data);
    const kept = coalesceBatch(batch, COALESCED_EVENTS);
    state.batches.push({ at: performance.now(), size: batch.length, kept: kept.length });
    for (const { event } of batch) bump(state.received, event);
    for (const { event, payload } of kept) {
      bump(state.dispatched, event);
      for (const handler of [...(state.listeners[event] || [])]) {
        try {
          handler(payload);
        } catch (error) {
          // Surface it as the page's own uncaught error, like a shell would.
          setTimeout(() => { throw error; });
        }
      }
    }
  });

  // Frame gaps and long tasks, for the whole life of the page.
  const frame = (time) => {
    state.frames.push(time);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) state.longTasks.push({ at: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch (error) {
    state.longTasksUnsupported = String(error);
  }

  // Sounds are observed, not played: headless Chromium has no audio device.
  HTMLMediaElement.prototype.play = function play() {
    state.sounds.push(decodeURIComponent(new URL(this.src).pathname.split('/').pop()));
    return Promise.resolve();
  };

  const op = (name) => () => {
    state.windowOps.push(name);
    return Promise.resolve();
  };
  const ky = {
    async invoke(cmd, args) {
      lastCall += 1;
      const id = lastCall;
      const record = { cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)), at: performance.now() };
      state.calls.push(record);
      const answered = new Promise((resolve, reject) => waiting.set(id, { record, resolve, reject }));
      // No command before the stream is live: its answer and events come there.
      await opened;
      const response = await fetch('/__ky/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ id, cmd, args: args === undefined ? {} : args }),
      });
      if (!response.ok) {
        waiting.delete(id);
        throw `relay: ${response.status}`;
      }
      return answered;
    },
    listen(event, handler) {
      (state.listeners[event] = state.listeners[event] || new Set()).add(handler);
      return Promise.resolve(() => state.listeners[event].delete(handler));
    },
    window: Object.freeze({
      close: op('close'), minimize: op('minimize'), center: op('center'),
      show: op('show'), startDragging: op('startDragging'),
    }),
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
        return Promise.resolve(state.confirmAnswers.length ? state.confirmAnswers.shift() : true);
      },
    }),
  };
  window.__ky = state;
  Object.defineProperty(window, 'ky', { value: Object.freeze(ky), writable: false, configurable: false });
}

// The init script for Playwright's addInitScript({ content }).
function relayInitScript(config) {
  return `(() => {
const COALESCED_EVENTS = ${JSON.stringify(COALESCED_EVENTS)};
const coalesceBatch = ${coalesceBatch.toString()};
(${installRelayKy.toString()})(${JSON.stringify(config)});
})();`;
}

module.exports = { coalesceBatch, COALESCED_EVENTS, relayInitScript };
