// The transfer rows of this page: the active ones, moved by the program's
// events, and the history, read from the program.
import { historyFailureText, offerOutcomeText, presentError } from '../errors';
import { formatSize, plural, short8 } from './format';

export type RowState = 'pending' | 'running' | 'complete' | 'failed' | 'cancelled';

export interface TransferItem {
  key: string;
  name: string;
  size: number;
  status: 'queued' | 'transferring' | 'done';
  offset: number;
  savedPath?: string;
}

export interface ActiveRow {
  id: string;
  direction: 'sent' | 'received';
  peer: string;
  peerDeviceId: string;
  state: RowState;
  doneBytes: number;
  totalBytes: number;
  sentBytes: number;
  items: TransferItem[];
  error: string;
  failureCode: string;
  failureRemedy: string;
  bytesPerSec: number | null;
  cancellable: boolean;
  pausable: boolean;
  paused: boolean;
  cancelledBy: string;
  offerRetryable: boolean;
  isOffer: boolean;
  sessionId: string;
  needsUpdate: boolean;
  blocked: { reason: string; side: string } | null;
  pathDropped: boolean;
  resumedAt: number | null;
}

export interface HistoryFile {
  name: string;
  size: number;
  status: 'done' | 'queued';
  savedPath: string;
}

export interface HistoryRow {
  key: string;
  direction: 'sent' | 'received';
  peer: string;
  peerDeviceId: string;
  peerAccount: string;
  summary: string;
  at: number;
  durationSecs: number;
  error: string;
  failureCode: string;
  failureRemedy: string;
  seenAt: number;
  messageText: string;
  tier: string;
  ok: boolean;
  declinedBy: string;
  cancelledBy: string;
  internetRefused: boolean;
  totalBytes: number;
  files: HistoryFile[];
  status: string;
}

export interface OfferEntry {
  id: string;
  peer: string;
  fromAccount: string;
  fromUsername: string;
  totalBytes: number;
  files: { name: string; size: number }[];
  groupId: string;
  fileCount: number;
  status: string;
  sender?: string;
}

export interface DroppedOffer {
  id: string;
  peer: string;
  username: string;
  fileCount: number;
  totalBytes: number;
  reason: string;
}

export interface TransfersState {
  active: ActiveRow[];
  history: HistoryRow[];
  offers: OfferEntry[];
  dropped: DroppedOffer[];
  pendingShare: string[];
}

export function emptyTransfers(): TransfersState {
  return { active: [], history: [], offers: [], dropped: [], pendingShare: [] };
}

export function newRow(init: Partial<ActiveRow> & { id: string; direction: 'sent' | 'received' }): ActiveRow {
  const row: ActiveRow = {
    peer: '', peerDeviceId: '', state: 'running', doneBytes: 0, totalBytes: 0, sentBytes: 0, items: [], error: '',
    failureCode: '', failureRemedy: '', bytesPerSec: null, cancellable: true, pausable: false, paused: false,
    cancelledBy: '', offerRetryable: false, isOffer: false, sessionId: '', needsUpdate: false, blocked: null,
    pathDropped: false, resumedAt: null, ...init,
  };
  return withDone(row);
}

function withDone(r: ActiveRow): ActiveRow {
  const doneBytes = r.items.reduce((a, f) => a + (f.status === 'done' ? f.size : Math.min(f.offset, f.size || f.offset)), 0);
  const totalBytes = r.items.length ? r.items.reduce((a, f) => a + f.size, 0) : r.totalBytes;
  return { ...r, doneBytes, totalBytes };
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function findRow(active: ActiveRow[], id: string): number {
  return active.findIndex((r) => r.id === id || (r.sessionId !== '' && r.sessionId === id));
}

function patch(active: ActiveRow[], id: string, fn: (r: ActiveRow) => ActiveRow | null): ActiveRow[] {
  const i = findRow(active, id);
  if (i < 0 || active[i].state === 'cancelled') return active;
  const next = fn(active[i]);
  if (next === active[i]) return active;
  const out = active.slice();
  if (next === null) out.splice(i, 1);
  else out[i] = withDone(next);
  return out;
}

function filesOf(v: unknown): TransferItem[] {
  return Array.isArray(v)
    ? v.map((f: any) => ({ key: str(f?.fileId), name: str(f?.name), size: num(f?.size), status: 'queued' as const, offset: 0 }))
    : [];
}

// One program event applied to the active rows; unknown and cancelled rows are left alone.
export function applyTransferEvent(active: ActiveRow[], name: string, p: any): ActiveRow[] {
  switch (name) {
    case 'onIncomingSession': {
      const s = p?.session ?? {};
      const id = str(s.sessionId);
      if (!id || findRow(active, id) >= 0) return active;
      const offsets = p?.committed_offsets ?? {};
      const items = filesOf(p?.files).map((f) => {
        const o = num(offsets[f.key]);
        return o > 0 ? { ...f, offset: o, status: 'transferring' as const } : f;
      });
      return [...active, newRow({ id, sessionId: id, direction: 'received', peer: str(s.senderName) || 'Nearby device', peerDeviceId: str(s.senderDeviceId), items, pausable: false, cancellable: true })];
    }
    case 'onProgress':
    case 'onIncomingProgress':
      return patch(active, str(p?.sessionId), (r) => {
        const off = num(p?.committed_offset);
        const bps = num(p?.bytesPerSec);
        const items = r.items.map((f) =>
          f.key === str(p?.fileId) ? { ...f, offset: Math.max(f.offset, off), status: f.status === 'queued' ? ('transferring' as const) : f.status } : f,
        );
        return { ...r, items, state: r.state === 'pending' ? 'running' : r.state, bytesPerSec: bps === 0 ? null : bps };
      });
    case 'onBytesSent':
      return patch(active, str(p?.sessionId), (r) => ({ ...r, sentBytes: Math.max(r.sentBytes, num(p?.bytes_sent)) }));
    case 'onFileCompleted':
    case 'onIncomingFileCompleted':
      return patch(active, str(p?.sessionId), (r) => {
        const saved = str(p?.savedPath);
        const items = r.items.map((f) =>
          f.key === str(p?.fileId) ? { ...f, status: 'done' as const, offset: f.size, ...(saved ? { savedPath: saved } : {}) } : f,
        );
        const all = items.length > 0 && items.every((f) => f.status === 'done');
        return { ...r, items, state: all ? 'complete' : r.state };
      });
    case 'onSessionFailed':
    case 'onIncomingSessionFailed':
      return patch(active, str(p?.sessionId), (r) => {
        const e = presentError(p?.error);
        return { ...r, state: 'failed', error: e.note, failureCode: e.code ?? '', failureRemedy: e.remedy ?? '' };
      });
    case 'onTransferCancelled':
      return patch(active, str(p?.sessionId), (r) =>
        r.state === 'complete' ? r : { ...r, state: 'cancelled', cancelledBy: p?.by === 'peer' ? 'peer' : 'local', error: '', failureCode: '', offerRetryable: false, paused: false, pausable: false },
      );
    case 'onTransferBlocked':
      return patch(active, str(p?.sessionId), (r) => ({ ...r, blocked: { reason: str(p?.reason), side: str(p?.side) } }));
    case 'onTransferResumed':
      return patch(active, str(p?.sessionId), (r) => ({ ...r, blocked: null, pathDropped: false, resumedAt: num(p?.offset) }));
    case 'onPathDropped':
      return patch(active, str(p?.sessionId), (r) => ({ ...r, pathDropped: true }));
    case 'onPathRestored':
      return patch(active, str(p?.sessionId), (r) => ({ ...r, pathDropped: false, resumedAt: num(p?.resumed_at_offset) }));
    case 'onOfferStatus':
      return patch(active, str(p?.offer_id), (r) => {
        const s = str(p?.status);
        if (s === 'accepted') return { ...r, state: 'running' };
        if (s === 'pending') return { ...r, state: 'pending' };
        return { ...r, state: 'failed', error: offerOutcomeText(s) };
      });
    case 'onOfferSessionStarted':
      return patch(active, str(p?.offer_id), (r) => ({ ...r, sessionId: str(p?.session_id), state: r.state === 'failed' ? r.state : 'running' }));
    case 'onTransferFallbackAvailable':
      return patch(active, str(p?.offer_id), (r) => ({ ...r, state: 'failed', offerRetryable: true }));
    default:
      return active;
  }
}

// The folder a received file was saved in ('' for none).
export function folderOf(path: string | undefined): string {
  if (!path) return '';
  const at = path.lastIndexOf('/');
  return at > 0 ? path.slice(0, at) : at === 0 ? '/' : '';
}

// Where a finished receive's files are: the folder of the first saved one.
export function savedWhere(paths: (string | undefined)[]): { folder: string; first: string } {
  const first = paths.find((p) => !!p) ?? '';
  return { folder: folderOf(first), first };
}

// A receive that has just ended, complete or failed: what the page tells the
// user, who may be on no screen of it.
export function receivedNote(before: ActiveRow[], after: ActiveRow[]): string | null {
  for (const r of after) {
    if (r.direction !== 'received' || (r.state !== 'complete' && r.state !== 'failed')) continue;
    const was = before.find((b) => b.id === r.id);
    if (was && was.state === r.state) continue;
    if (r.state === 'failed') return `Not received from ${r.peer}${r.error ? `: ${r.error}` : ''}`;
    const { folder } = savedWhere(r.items.map((f) => f.savedPath));
    return `Received ${plural(r.items.length, 'file')} from ${r.peer}${folder ? ` · saved in ${folder}` : ''}`;
  }
  return null;
}

export function updateRow(active: ActiveRow[], id: string, fn: (r: ActiveRow) => ActiveRow | null): ActiveRow[] {
  return patch(active, id, fn);
}

const TIERS: Record<string, string> = { 'lan-direct': 'LAN', 'server-p2p': 'P2P', relay: 'RELAY', mailbox: 'MAILBOX' };

export interface NameSources {
  selfId: string;
  rosterName: (deviceId: string) => string | undefined;
  friendName: (account: string) => string | undefined;
}

export function historyRows(records: any[], names: NameSources): HistoryRow[] {
  const out: HistoryRow[] = [];
  for (const r of Array.isArray(records) ? records : []) {
    const peerDeviceId = str(r?.peer_device_id);
    if (peerDeviceId && peerDeviceId === names.selfId) continue;
    const peerAccount = str(r?.peer_account_id);
    const files: HistoryFile[] = (Array.isArray(r?.files) ? r.files : []).map((f: any) => ({
      name: str(f?.name), size: num(f?.size), status: num(f?.bytes_done) >= num(f?.size) ? 'done' : 'queued', savedPath: str(f?.saved_path),
    }));
    const totalBytes = num(r?.total_bytes) || files.reduce((a, f) => a + f.size, 0);
    const direction = r?.direction === 'recv' || r?.direction === 'received' || r?.direction === 'incoming' ? 'received' : 'sent';
    const status = str(r?.status);
    const code = str(r?.failure_code);
    const peer =
      str(r?.peer_display_name) ||
      (peerDeviceId && names.rosterName(peerDeviceId)) ||
      (peerAccount && names.friendName(peerAccount)) ||
      short8(peerDeviceId || peerAccount) ||
      'A device';
    out.push({
      key: str(r?.id),
      direction,
      peer,
      peerDeviceId,
      peerAccount,
      summary: `${plural(files.length, 'file')} · ${formatSize(totalBytes)}`,
      at: num(r?.ended_at) || num(r?.started_at),
      durationSecs: Math.max(0, Math.round((num(r?.ended_at) - num(r?.started_at)) / (num(r?.ended_at) > 1e12 ? 1000 : 1))),
      error: str(r?.failure_reason),
      failureCode: code,
      failureRemedy: direction === 'received' && code === 'E-1804' ? 'choose-download-dir' : '',
      seenAt: num(r?.seen_at),
      messageText: str(r?.message_text),
      tier: TIERS[str(r?.path_class)] ?? '',
      ok: status === 'completed',
      declinedBy: str(r?.declined_by),
      cancelledBy: str(r?.cancelled_by) || (status === 'cancelled' ? 'unknown' : ''),
      internetRefused: status === 'internet-refused',
      totalBytes,
      files,
      status,
    });
  }
  return out;
}

export type Outcome = 'delivered' | 'received' | 'failed' | 'declined' | 'cancelled' | 'not-sent';

// How a history row reads in the list: each ending its own mark and words.
export function outcomeOf(h: HistoryRow): { outcome: Outcome; mark: string; words: string } {
  if (h.ok) return h.direction === 'sent' ? { outcome: 'delivered', mark: '✓', words: 'Delivered' } : { outcome: 'received', mark: '✓', words: 'Received' };
  if (h.declinedBy) return { outcome: 'declined', mark: '⊘', words: h.declinedBy === 'local' ? 'You declined' : 'Declined' };
  if (h.status === 'cancelled' || h.cancelledBy) return { outcome: 'cancelled', mark: '–', words: 'Cancelled' };
  if (h.internetRefused) return { outcome: 'not-sent', mark: '⊘', words: 'Not sent over the internet' };
  return { outcome: 'failed', mark: '✕', words: h.direction === 'sent' ? 'Not sent' : 'Not received' };
}

export const isFailure = (h: HistoryRow) => !h.ok && !h.declinedBy && h.status !== 'cancelled' && !h.internetRefused;

// The history changed: rows it now records leave the active list, failures take its error.
export function reconcileWithHistory(active: ActiveRow[], history: HistoryRow[]): ActiveRow[] {
  const byKey = new Map(history.map((h) => [h.key, h]));
  let changed = false;
  const out: ActiveRow[] = [];
  for (const r of active) {
    const rec = byKey.get(r.id) ?? (r.sessionId ? byKey.get(r.sessionId) : undefined);
    if (rec) {
      const nonCancellableFailure = r.state === 'failed' && !r.cancellable;
      if (r.state === 'cancelled' || !nonCancellableFailure) {
        changed = true;
        continue;
      }
      // The record's cause, in the words the page shows for it, never the core's own text.
      const shown = rec.error ? historyFailureText(rec.failureCode, rec.direction, rec.error, rec.peer) : r.error;
      if (isFailure(rec) && (shown !== r.error || rec.failureCode !== r.failureCode)) {
        changed = true;
        out.push({ ...r, error: shown, failureCode: rec.failureCode });
        continue;
      }
    }
    if (r.isOffer && r.sessionId) {
      const s = byKey.get(r.sessionId);
      if (s && (s.ok || s.status === 'cancelled')) {
        changed = true;
        continue;
      }
    }
    out.push(r);
  }
  return changed ? out : active;
}

export function offerFromEvent(p: any): OfferEntry {
  const files = (Array.isArray(p?.files) ? p.files : []).map((f: any) => ({ name: str(f?.name), size: num(f?.size) }));
  const account = str(p?.from_account);
  const peer = str(p?.from_display_name) || short8(account);
  return {
    id: str(p?.offer_id), peer, sender: str(p?.from_display_name), fromAccount: account, fromUsername: str(p?.from_username),
    totalBytes: num(p?.total_size) || files.reduce((a: number, f: { size: number }) => a + f.size, 0), files,
    groupId: str(p?.group_id), fileCount: files.length, status: 'pending',
  };
}

export const MAX_DROPPED = 20;

export function dismissOffer(t: TransfersState, id: string, reason: string): TransfersState {
  const o = t.offers.find((x) => x.id === id);
  const offers = t.offers.filter((x) => x.id !== id);
  let dropped = t.dropped;
  if (o && (reason === 'expired' || reason === 'cancelled')) {
    dropped = [...dropped, { id, peer: o.peer, username: o.fromUsername, fileCount: o.fileCount, totalBytes: o.totalBytes, reason }].slice(-MAX_DROPPED);
  }
  return { ...t, offers, dropped };
}
