// Clipboard rows and the one status line of the latest clipboard event.
import { short8 } from './format';

export interface ClipRow {
  key: string;
  source: string;
  at: number;
  content: string;
  bytes: number;
  mono: boolean;
  pinned: boolean;
  kind: string;
  fileCount: number;
}

export interface ClipboardState {
  enabled: boolean;
  history: ClipRow[];
  status: string | null;
  statusFailure: boolean;
  statusClip: string;
  needsFilesConsent: boolean;
}

export function emptyClipboard(): ClipboardState {
  return { enabled: false, history: [], status: null, statusFailure: false, statusClip: '', needsFilesConsent: false };
}

const COMMANDS = ['git ', 'docker ', 'npm ', 'pnpm ', 'yarn ', 'brew ', 'sudo ', 'kubectl ', 'make '];

// Links, commands and code read better in a fixed-width face.
export function isMono(text: string): boolean {
  if (text.startsWith('http://') || text.startsWith('https://')) return true;
  if (text.startsWith('   ')) return true;
  if (COMMANDS.some((c) => text.startsWith(c))) return true;
  if (/[{};=]/.test(text) && text.includes('(') && text.includes(')')) return true;
  return false;
}

export function clipRows(list: unknown, rosterName: (id: string) => string | undefined): ClipRow[] {
  return (Array.isArray(list) ? list : []).map((c: any) => {
    const origin = typeof c?.origin_device === 'string' ? c.origin_device : '';
    const preview = typeof c?.preview === 'string' ? c.preview : '';
    const kind = typeof c?.kind === 'string' ? c.kind : 'text';
    return {
      key: String(c?.key ?? ''),
      source: c?.origin_local ? 'This device' : (origin && rosterName(origin)) || short8(origin) || 'Unknown device',
      at: Number(c?.ts_ms) || 0,
      content: preview,
      bytes: Number(c?.bytes) || 0,
      mono: kind === 'text' && isMono(preview),
      pinned: Boolean(c?.pinned),
      kind,
      fileCount: Number(c?.file_count) || 0,
    };
  });
}

const cut = (s: string, n: number) => (Array.from(s).length > n ? `${Array.from(s).slice(0, n - 1).join('')}…` : s);

const failures: [string, string][] = [
  ['clip-publish-failed', 'This copy was not shared with your devices'],
  ['clip-source-unreachable', "Can't reach the device that copied this — is it on and on this network?"],
  ['clip-timed-out', 'The other device never sent the copied files'],
  ['clip-expired', 'That clipboard item is gone — copy it again'],
  ['clip-blocked', 'Click the quorvane window, then paste again'],
  ['clip-paste-failed', "That paste didn't finish — right-click the folder and try again"],
];

// The line a clipboard event shows, with whether it is a failure and which clip it names.
export function clipStatus(name: string, p: any): { text: string; failure: boolean; clip: string } | undefined {
  const clip = String(p?.clipId ?? p?.itemId ?? '');
  switch (name) {
    case 'onClipboardFilesPending': {
      const files = Array.isArray(p?.files) ? p.files : [];
      const what = files.length === 1 ? cut(String(files[0]?.name ?? ''), 64) : `${files.length} files`;
      return { text: `${what} copied on another device — paste to fetch`, failure: false, clip };
    }
    case 'onClipboardFilesReady': {
      const n = Array.isArray(p?.localPaths) ? p.localPaths.length : 0;
      return { text: n === 1 ? 'Clipboard file ready — paste again' : 'Clipboard files ready — paste again', failure: false, clip };
    }
    case 'onClipboardFailed': {
      const e = String(p?.error ?? '');
      const row = failures.find(([k]) => e.startsWith(k));
      return { text: row ? row[1] : 'Clipboard files could not be fetched', failure: true, clip };
    }
    case 'onClipboardPasteProgress': {
      const n = String(p?.name ?? '');
      if (p?.phase === 'done') return { text: `Pasted ${n}`, failure: false, clip };
      if (p?.phase === 'failed') return { text: `Couldn't paste ${n} — ${p?.error || 'the transfer stopped'}`, failure: true, clip };
      const size = Number(p?.size) || 0;
      const pct = size > 0 ? Math.min(100, Math.floor(((Number(p?.bytes) || 0) / size) * 100)) : 0;
      return { text: `Pasting ${n}… ${pct}%`, failure: false, clip };
    }
    default:
      return undefined;
  }
}
