// A stand-in for the program's bridge: records every call, answers from
// window.__answers (a value, or {reject: error}), and fires events on request.
(() => {
  const calls = [];
  const emits = [];
  const dialogs = [];
  const listeners = new Map();
  const dropHandlers = new Set();
  window.__calls = calls;
  window.__emits = emits;
  window.__dialogs = dialogs;
  window.__answers = window.__answers || {};
  window.__fire = (event, payload) => {
    for (const h of listeners.get(event) || []) h(payload);
  };
  window.__listening = (event) => (listeners.get(event) || []).length;
  window.__drop = (paths) => {
    for (const h of [...dropHandlers]) h({ type: 'enter', paths: [] });
    for (const h of [...dropHandlers]) h({ type: 'drop', paths });
  };
  window.__QV__ = {
    label: window.__label || 'main',
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const a = window.__answers[cmd];
      if (typeof a === 'function') return Promise.resolve().then(() => a(args));
      if (a && typeof a === 'object' && 'reject' in a) return Promise.reject(a.reject);
      if (a === undefined) return Promise.reject({ code: 'Internal', message: `command ${cmd} not found`, errorCode: null });
      return Promise.resolve(a);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const l = listeners.get(event);
        l.splice(l.indexOf(handler), 1);
      });
    },
    emit(event, payload) {
      emits.push({ event, payload });
      return Promise.resolve();
    },
    message(text, opts) {
      dialogs.push({ text, ...opts });
      return Promise.resolve(true);
    },
    open() {
      return Promise.resolve(null);
    },
    hide() {
      return Promise.resolve();
    },
    onDrop(handler) {
      dropHandlers.add(handler);
      return () => dropHandlers.delete(handler);
    },
  };
})();
