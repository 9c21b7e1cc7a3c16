// A stand-in for the program's bridge: records every call, answers from
// window.__answers (a value, or {reject: error}), and fires events on request.
// A call without an answer is refused as the program refuses it: a command the
// program has no handler for (window.__programCommands lists those it has) as
// an unknown one, in the desktop program's error object; any other with a
// text that names the missing answer, so a test cannot lean on it unawares.
(() => {
  const available = new Set(window.__programCommands || []);
  const unknownCommand = (cmd) => ({ code: 'Internal', message: `Command ${cmd} not found`, errorCode: null });
  const unanswered = (cmd) => ({ code: 'Internal', message: `mock bridge: no answer for ${cmd}`, errorCode: null });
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
      if (a === undefined) return Promise.reject(available.has(cmd) ? unanswered(cmd) : unknownCommand(cmd));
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
