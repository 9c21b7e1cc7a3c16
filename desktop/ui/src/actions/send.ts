// Sending files to one target: a friend (through an offer), one of a friend's
// devices, an own device or a nearby one (through a session).
import { call } from '../journal';
import { host } from '../bridge';
import { declinedText, presentError } from '../errors';
import { newRow, updateRow } from '../state/transfers';
import { serverPrelude, rosterName } from '../state/refresh';
import * as S from '../state/stores';
import { ActionError, serverFailure } from './errors';

export type Target =
  | { kind: 'friend'; account: string }
  | { kind: 'friend-device'; account: string; deviceId: string }
  | { kind: 'device'; deviceId: string }
  | { kind: 'nearby'; deviceId: string };

export async function pickPaths(): Promise<string[]> {
  const chosen = await host().open({ multiple: true, directory: false });
  if (chosen === null || chosen === undefined) return [];
  return Array.isArray(chosen) ? chosen : [chosen];
}

interface Described {
  descs: any[];
  entries: { fileId: string; path: string }[];
}

export async function describe(paths: string[], kind?: string): Promise<Described> {
  const descs: any[] = [];
  const entries: { fileId: string; path: string }[] = [];
  for (const path of paths) {
    try {
      const d = await call('read_file_meta', { localPath: path, blockSize: 0 });
      const desc = kind ? { ...d, kind } : d;
      descs.push(desc);
      entries.push({ fileId: String(desc?.file_id ?? desc?.fileId ?? ''), path });
    } catch (err) {
      console.warn('[newui-backend] read_file_meta failed, skipping', path, err);
    }
  }
  if (descs.length === 0) throw new ActionError("Couldn't read the selected files.");
  return { descs, entries };
}

const items = (descs: any[]) =>
  descs.map((d) => ({ key: String(d?.file_id ?? d?.fileId ?? ''), name: String(d?.file_name ?? d?.name ?? ''), size: Number(d?.size) || 0, status: 'queued' as const, offset: 0 }));

function addRow(row: ReturnType<typeof newRow>): void {
  S.transfers.update((t) => ({ ...t, active: [...t.active.filter((r) => r.id !== row.id), row] }));
}

function friendName(account: string): string {
  const f = S.friends.get().friends.find((x) => x.account === account);
  return f?.localName || f?.name || `${account.slice(0, 8)}…`;
}

export async function sendFiles(target: Target, paths?: string[] | null, kind?: string): Promise<string> {
  let chosen = paths ?? [];
  if (chosen.length === 0) {
    chosen = await pickPaths();
    if (chosen.length === 0) throw new ActionError('No files selected.');
  }
  const { descs, entries } = await describe(chosen, kind);

  if (target.kind === 'friend' || target.kind === 'friend-device') {
    let deviceId = target.kind === 'friend-device' ? target.deviceId : '';
    if (target.kind === 'friend') {
      await serverPrelude();
      let list: any[];
      try {
        list = await call('list_friend_devices', { accountId: target.account });
      } catch (err) {
        throw serverFailure(err);
      }
      list = Array.isArray(list) ? list : [];
      if (list.length === 1) deviceId = String(list[0]?.device_id ?? '');
      else if (list.length > 1) throw new ActionError('Pick which of their devices to send to.', { block: 'pick-device' });
    }
    const peer = friendName(target.account);
    if (deviceId) {
      let offerId: string;
      try {
        offerId = await call('create_transfer_offer_to_device', { toAccount: target.account, files: descs, paths: entries, targetDeviceId: deviceId });
      } catch (err) {
        throw serverFailure(err);
      }
      addRow(newRow({ id: String(offerId), direction: 'sent', peer, peerDeviceId: deviceId, state: 'pending', items: items(descs), cancellable: false, pausable: false, isOffer: true }));
      return String(offerId);
    }
    let id: unknown;
    try {
      id = await call('send_to_friend', { accountId: target.account, files: descs, paths: entries });
    } catch (err) {
      const p = presentError(err);
      if (p.code === 'E-1001')
        throw new ActionError('This friend shares no device with you. You can still leave it in their mailbox.', { block: 'no-devices', cause: err });
      throw serverFailure(err);
    }
    if (typeof id !== 'string' || id === '') return '';
    addRow(newRow({ id, direction: 'sent', peer, state: 'pending', items: items(descs), cancellable: false, pausable: false, isOffer: true }));
    return id;
  }

  let sessionId: string;
  try {
    sessionId =
      target.kind === 'device'
        ? await call('create_send_session', { receiverDeviceId: target.deviceId, files: descs })
        : await call('create_nearby_send_session', { nearbyDeviceId: target.deviceId, files: descs });
  } catch (err) {
    const declined = declinedText(err);
    if (declined) throw new ActionError(declined, { block: 'declined', cause: err });
    throw new ActionError(presentError(err).note, { cause: err, presented: presentError(err) });
  }
  sessionId = String(sessionId);
  await call('set_send_file_paths', { sessionId, paths: entries });
  const peer = S.devices.get().find((d) => d.deviceId === target.deviceId)?.name || rosterName(target.deviceId) || 'device';
  addRow(newRow({ id: sessionId, sessionId, direction: 'sent', peer, peerDeviceId: target.deviceId, state: 'running', items: items(descs), cancellable: true, pausable: true }));
  call('start_transfer', { sessionId }).catch((err) => {
    const rec = S.transfers.get().history.find((h) => h.key === sessionId);
    if (rec && rec.status === 'cancelled') return;
    const unknown = !rec && err?.code === 'InvalidArgument' && String(err?.message ?? '').includes(`unknown session_id: ${sessionId}`);
    S.transfers.update((t) => ({
      ...t,
      active: updateRow(t.active, sessionId, (r) => {
        if (unknown) return null;
        const p = presentError(err);
        return { ...r, state: 'failed', error: p.note, failureCode: p.code ?? '', failureRemedy: p.remedy ?? '' };
      }),
    }));
  });
  return sessionId;
}
