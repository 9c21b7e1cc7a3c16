// The call and listen functions every command and event goes through, and the
// page's journal lines. Journaling is off until the boot's probe of
// `journal_level` switches it on; a journal write that fails is dropped.
import { host, isUnsupportedCommand } from './bridge';
import { noteLacking } from './state/features';
import { cutLine, errorCodeOf, summariseArgs, summariseValue } from './summary';

export type JournalLevel = 'off' | 'debug' | 'info' | 'warn' | 'error' | 'crash';

const journalCommands = new Set([
  'error_journal_append',
  'error_journal_read',
  'error_journal_path',
  'journal_level',
  'set_journal_level',
  'debug_snapshot',
]);

const highRate = new Set(['onUnifiedDeviceUpdated', 'onProgress', 'onIncomingProgress', 'onBytesSent']);
const highRateGapMs = 1000;

const state = {
  enabled: false,
  level: 'off' as JournalLevel,
  lastHighRate: new Map<string, number>(),
  now: () => Date.now(),
};

export function journalEnabled(): boolean {
  return state.enabled;
}

export function isDebug(): boolean {
  return state.enabled && state.level === 'debug';
}

export function setJournal(enabled: boolean, level: JournalLevel): void {
  state.enabled = enabled;
  state.level = level;
}

// Tests step this clock instead of waiting.
export function setJournalClock(now: () => number): void {
  state.now = now;
  state.lastHighRate.clear();
}

export function journal(level: JournalLevel, tag: string, message: string): void {
  if (!state.enabled) return;
  try {
    host()
      .invoke('error_journal_append', { level, tag, message })
      .catch(() => {});
  } catch {
    // journaling never throws into its caller
  }
}

export function journalDebug(tag: string, message: string): void {
  if (isDebug()) journal('debug', tag, cutLine(message, 200));
}

export async function call<T = any>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const logged = isDebug() && !journalCommands.has(cmd);
  if (logged) journal('debug', 'ffi::call', cutLine(`${cmd}(${summariseArgs(args)})`, 200));
  const started = state.now();
  try {
    const result = await host().invoke(cmd, args);
    if (logged) journal('debug', 'ffi::call', cutLine(`${cmd} -> ok dur_ms=${Math.round(state.now() - started)}`, 200));
    if (cmd === 'set_journal_level') void refreshJournalLevel();
    return result as T;
  } catch (err) {
    if (logged) journal('debug', 'ffi::call', cutLine(`${cmd} -> ${errorCodeOf(err)}`, 200));
    if (isUnsupportedCommand(err)) noteLacking(cmd);
    throw err;
  }
}

export async function refreshJournalLevel(): Promise<void> {
  try {
    const level = await host().invoke('journal_level', {});
    if (typeof level === 'string') state.level = level as JournalLevel;
  } catch {
    // keeps the level it had
  }
}

function journalEvent(event: string, payload: unknown): void {
  if (!isDebug()) return;
  if (highRate.has(event)) {
    const now = state.now();
    const last = state.lastHighRate.get(event);
    if (last !== undefined && now - last < highRateGapMs) return;
    state.lastHighRate.set(event, now);
  }
  const summary =
    payload && typeof payload === 'object' && !Array.isArray(payload) ? `{${summariseArgs(payload)}}` : summariseValue(payload);
  journal('debug', 'ffi::event', cutLine(`${event} ${summary}`, 200));
}

export async function listen(event: string, handler: (payload: any) => void): Promise<() => void> {
  return host().listen(event, (payload) => {
    journalEvent(event, payload);
    handler(payload);
  });
}

function describe(e: unknown): string {
  if (e instanceof Error) return e.stack || e.message;
  return String((e as { message?: unknown })?.message ?? e);
}

export function installGlobalJournal(): void {
  window.addEventListener('error', (ev) => {
    journal('error', 'ui', `uncaught: ${describe(ev.error ?? ev.message)}`.slice(0, 2000));
  });
  window.addEventListener('unhandledrejection', (ev) => {
    journal('error', 'ui', `unhandled rejection: ${describe(ev.reason)}`.slice(0, 2000));
  });
}

// The console-error sink: failures the page reports under a label.
export function reportFailure(label: string, message: string): void {
  if (!state.enabled) return;
  journal('error', 'ui', `${label}: ${cutLine(message, 200)}`);
}

let sinkInstalled = false;

// Failures the page reports with console.error("<label>", ...) reach the journal.
export function installConsoleSink(): void {
  if (sinkInstalled) return;
  sinkInstalled = true;
  const original = console.error.bind(console);
  console.error = (...parts: unknown[]) => {
    original(...parts);
    const [label, ...rest] = parts;
    reportFailure(typeof label === 'string' ? label : 'console', rest.map((p) => (p instanceof Error ? p.message : typeof p === 'string' ? p : JSON.stringify(p))).join(' '));
  };
}
