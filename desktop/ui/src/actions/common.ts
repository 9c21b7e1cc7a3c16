// Helpers the action files share.
import { call } from '../journal';
import * as R from '../state/refresh';
import * as S from '../state/stores';
import { updateRow } from '../state/transfers';
import { ActionError, serverFailure } from './errors';

export const sp = R.serverPrelude;

export async function server<T>(fn: () => Promise<T>, remedyCode?: string): Promise<T> {
  try {
    return await fn();
  } catch (err) {
    throw serverFailure(err, remedyCode);
  }
}

export async function deviceIdOf(device: string): Promise<string> {
  const d = S.roster.get().find((x) => x.deviceKey === device || x.deviceId === device);
  if (d) return d.deviceId;
  if (/^[0-9a-f]{64}$/i.test(device)) return device;
  throw new ActionError('That device has no DeviceID on this machine yet.');
}

export function dropRow(id: string): void {
  S.transfers.update((t) => ({ ...t, active: t.active.filter((r) => r.id !== id && r.sessionId !== id) }));
}

export function markRow(id: string, fn: (r: any) => any): void {
  S.transfers.update((t) => {
    const active = updateRow(t.active, id, fn);
    return active === t.active ? t : { ...t, active };
  });
}

export const osName = async () => String((await call('get_os_device_name', {}).catch(() => '')) ?? '').trim();
