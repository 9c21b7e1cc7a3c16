// Sending and the transfers under way: pause, resume, retry, cancel, saved files.
import { call } from '../journal';
import * as S from '../state/stores';
import { newRow } from '../state/transfers';
import { sendFiles, type Target } from './send';
import { markRow } from './common';

export const transferActions = {
  sendFiles,
  async sendText(target: Target, text: string) {
    const path = await call<string>('stage_text', { text });
    return sendFiles(target, [path], 'text');
  },
  cancelTransfer: (sessionId: string) => call('cancel_transfer', { sessionId }),
  cancelTransferOffer: (offerId: string) => call('cancel_transfer_offer', { offerId }),
  async pauseTransfer(sessionId: string) {
    await call('pause_transfer', { sessionId });
    markRow(sessionId, (r) => ({ ...r, paused: true }));
  },
  async resumeTransfer(sessionId: string) {
    await call('resume_transfer', { sessionId });
    markRow(sessionId, (r) => ({ ...r, paused: false }));
  },
  async getCommittedOffset(sessionId: string, fileId: string): Promise<number> {
    const r: any = await call('get_committed_offset', { sessionId, fileId });
    return Number(r?.committed_offset) || 0;
  },
  chooseTransferPath: (sessionId: string, path: string, consentInternet: boolean) => call('choose_transfer_path', { sessionId, path, consentInternet }),
  retryTransfer: (sessionId: string) => call('retry_transfer', { sessionId }),
  declineTransfer: (sessionId: string) => call('decline_transfer', { sessionId }),
  async retrySend(sessionId: string): Promise<string> {
    const r: any = await call('retry_send', { sessionId });
    const t = S.transfers.get();
    // The record was an accepted offer's: the offer runs again, and its row
    // follows the session it opens.
    const offerId = String(r?.offerId ?? '');
    if (offerId) {
      const rec = t.history.find((h) => h.key === sessionId);
      const items = (Array.isArray(r?.files) ? r.files : []).map((f: any) => ({ key: String(f?.fileId ?? f?.file_id ?? ''), name: String(f?.name ?? f?.file_name ?? ''), size: Number(f?.size) || 0, status: 'queued' as const, offset: 0 }));
      const row = newRow({ id: offerId, direction: 'sent', peer: rec?.peer ?? 'device', peerDeviceId: rec?.peerDeviceId ?? '', state: 'running', items, cancellable: false, pausable: false, isOffer: true });
      S.transfers.update((s) => ({ ...s, active: [...s.active.filter((x) => x.id !== offerId && x.id !== sessionId), row] }));
      // The offer's earlier "could not deliver" prompt is answered by this retry.
      S.prompts.update((p) => (p.fallback?.offerId === offerId ? { ...p, fallback: null } : p));
      return offerId;
    }
    const id = String(r?.sessionId ?? r?.session_id ?? '');
    if (id && !t.history.some((h) => h.key === id)) {
      const old = t.active.find((x) => x.id === sessionId || x.sessionId === sessionId);
      const rec = t.history.find((h) => h.key === sessionId);
      const files = Array.isArray(r?.files) ? r.files : null;
      const items = files
        ? files.map((f: any) => ({ key: String(f?.fileId ?? f?.file_id ?? ''), name: String(f?.name ?? f?.file_name ?? ''), size: Number(f?.size) || 0, status: 'queued' as const, offset: 0 }))
        : (old?.items ?? []).map((f) => ({ ...f, status: 'queued' as const, offset: 0 }));
      const row = newRow({ id, sessionId: id, direction: 'sent', peer: old?.peer ?? rec?.peer ?? 'device', peerDeviceId: old?.peerDeviceId ?? rec?.peerDeviceId ?? '', state: 'running', items, cancellable: true, pausable: true });
      S.transfers.update((s) => ({ ...s, active: [...s.active.filter((x) => x.id !== sessionId), row] }));
    }
    return id;
  },
  savedFileExists: (path: string) => call<boolean>('saved_file_exists', { path }),
  openSavedFile: (path: string) => call('open_path', { path }),
  revealSavedFile: (path: string) => call('reveal_in_folder', { path }),
  parkShare: async (paths: string[]) => S.transfers.update((t) => ({ ...t, pendingShare: paths })),
  clearPendingShare: async () => S.transfers.update((t) => (t.pendingShare.length ? { ...t, pendingShare: [] } : t)),
};
