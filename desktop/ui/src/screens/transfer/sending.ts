// Sending what a content screen chose to every selected recipient.
import { actions } from '../../actions';
import { presentedOf } from '../../actions/errors';
import type { Target } from '../../actions/send';
import type { DeviceRow } from '../../state/devices';
import { nav } from '../../nav/navigator';
import * as S from '../../state/stores';

export interface TargetOutcome {
  row: DeviceRow;
  id?: string;
  line?: string;
  block?: string;
  error?: unknown;
}

export function targetOf(row: DeviceRow, deviceId?: string): Target | null {
  if (row.kind === 'friend' || row.kind === 'friend-device') {
    if (deviceId) return { kind: 'friend-device', account: row.account, deviceId };
    if (row.kind === 'friend-device' && row.deviceId) return { kind: 'friend-device', account: row.account, deviceId: row.deviceId };
    return { kind: 'friend', account: row.account };
  }
  if (!row.deviceId) return null;
  return row.kind === 'own' ? { kind: 'device', deviceId: row.deviceId } : { kind: 'nearby', deviceId: row.deviceId };
}

export async function sendToSelection(what: { paths?: string[]; text?: string }, picked?: Record<string, string>): Promise<TargetOutcome[]> {
  const targets = S.selection.get().targets;
  if (targets.length === 0) {
    if (what.paths) actions.parkShare(what.paths);
    nav.replace('/transfer/recipient');
    return [];
  }
  const outcomes = await Promise.all(
    targets.map(async (row): Promise<TargetOutcome> => {
      const target = targetOf(row, picked?.[row.key]);
      if (!target) return { row, line: `${row.name} is not reachable right now.` };
      try {
        const id = what.text !== undefined ? await actions.sendText(target, what.text) : await actions.sendFiles(target, what.paths ?? []);
        return { row, id };
      } catch (err: any) {
        return { row, block: err?.block, line: presentedOf(err).note, error: err };
      }
    }),
  );
  const first = outcomes.find((o) => o.id);
  if (first?.id) {
    const cur = nav.top();
    if (!(cur.route === '/transfer/progress' && cur.params.id === first.id)) nav.replace('/transfer/progress', { id: first.id });
  } else if (outcomes.some((o) => o.id === '')) {
    S.notices.set({ ...S.notices.get(), notice: { title: 'Sent', text: 'Waiting for one of their devices to accept.' } });
  }
  const failed = outcomes.filter((o) => o.line);
  if (failed.length && failed.length < outcomes.length)
    S.notices.set({ ...S.notices.get(), notice: { title: 'Some recipients were skipped', text: failed.map((o) => `${o.row.name}: ${o.line}`).join('\n') } });
  return outcomes;
}
