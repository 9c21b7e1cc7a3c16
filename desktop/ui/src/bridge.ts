// The page's only door to the program. Inside the shell a user script installs
// `window.__QV__` before any page script runs; outside it (a plain browser, the
// development server) the page behaves as the `main` window and every call fails
// the way a missing command does.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

export interface CommandError {
  code: string;
  message: string;
  errorCode?: string | null;
  userInfo?: { errorCode?: string };
}

export interface DropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
}

export interface MessageOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}

export interface OpenOptions {
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
}

export interface HostBridge {
  label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<any>;
  listen(event: string, handler: (payload: any) => void): Promise<() => void>;
  emit(event: string, payload: unknown): Promise<void>;
  message(text: string, opts: MessageOptions): Promise<boolean>;
  open(opts: OpenOptions): Promise<string | string[] | null>;
  hide(): Promise<void>;
  onDrop(handler: (e: DropEvent) => void): () => void;
}

declare global {
  interface Window {
    __QV__?: HostBridge;
  }
}

function missing(cmd: string): Promise<never> {
  return Promise.reject({ code: 'Internal', message: `command ${cmd} not found`, errorCode: null });
}

const detached: HostBridge = {
  label: 'main',
  invoke: (cmd) => missing(cmd),
  listen: () => Promise.resolve(() => {}),
  emit: () => Promise.resolve(),
  message: () => Promise.resolve(false),
  open: () => Promise.resolve(null),
  hide: () => missing('window.hide'),
  onDrop: () => () => {},
};

export function host(): HostBridge {
  return window.__QV__ ?? detached;
}

export function windowLabel(): string {
  const label = window.__QV__?.label;
  return typeof label === 'string' && label.length > 0 ? label : 'main';
}

const unsupported = [/command\s+\S*\s*not\s+found/i, /not\s+allowed\s+by\s+acl/i];

// True when the running program lacks the command the error came from.
export function isUnsupportedCommand(err: unknown): boolean {
  const text = typeof err === 'string' ? err : (err as CommandError | null)?.message ?? String(err);
  return unsupported.some((re) => re.test(text));
}
