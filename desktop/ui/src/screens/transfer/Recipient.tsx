import { useState } from 'preact/hooks';
import { Screen, Button, useStore, Empty } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import type { DeviceRow } from '../../state/devices';
import { sendToSelection, type TargetOutcome } from './sending';
import { Outcomes } from './Outcomes';

export function Recipient() {
  const devices = useStore(S.devices).filter((d) => !d.isSelf);
  const t = useStore(S.transfers);
  const [q, setQ] = useState('');
  const [filter, setFilter] = useState<'all' | 'mine' | 'friends'>('all');
  const [multi, setMulti] = useState<DeviceRow[] | null>(null);
  const [outcomes, setOutcomes] = useState<TargetOutcome[]>([]);
  const [busy, setBusy] = useState(false);
  const [sentPaths, setSentPaths] = useState<string[]>([]);
  const parked = t.pendingShare;
  const needle = q.trim().toLowerCase();
  const shown = devices.filter(
    (d) =>
      (filter === 'all' || (filter === 'mine' ? d.kind === 'own' : d.kind === 'friend' || d.kind === 'friend-device')) &&
      (!needle || d.name.toLowerCase().includes(needle) || d.status.toLowerCase().includes(needle)),
  );
  const pick = async (rows: DeviceRow[]) => {
    S.selection.set({ ...S.selection.get(), targets: rows });
    if (parked.length === 0) {
      nav.replace('/transfer/compose');
      return;
    }
    setBusy(true);
    setSentPaths(parked);
    const out = await sendToSelection({ paths: parked });
    setBusy(false);
    actions.clearPendingShare();
    setOutcomes(out.filter((o) => o.line));
  };
  let holdTimer: ReturnType<typeof setTimeout> | undefined;
  return (
    <Screen kicker="SEND TO" title="Choose recipient" back testid="recipient">
      <div class="qv-kicker">TAP TO SEND · HOLD TO PICK SEVERAL</div>
      {parked.length ? (
        <ul class="qv-parked" data-testid="parked">
          {parked.map((p) => (
            <li>{p}</li>
          ))}
        </ul>
      ) : null}
      <input class="qv-input" placeholder="Search devices and friends…" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
      <div class="qv-filters">
        {(
          [
            ['all', 'All'],
            ['mine', 'My devices'],
            ['friends', 'Friends'],
          ] as const
        ).map(([k, label]) => (
          <button class={filter === k ? 'qv-chip qv-chip-on' : 'qv-chip'} onClick={() => setFilter(k)}>
            {label}
          </button>
        ))}
      </div>
      {devices.length === 0 ? (
        <Empty title="No one here yet" text="Add a device or a friend first." />
      ) : shown.length === 0 ? (
        <Empty title="No matches" text="Try a different filter or search term." />
      ) : (
        <ul class="qv-list">
          {shown.map((d) => (
            <li>
              <button
                class={multi?.includes(d) ? 'qv-row qv-row-on' : 'qv-row'}
                data-testid="recipient-row"
                disabled={busy}
                onPointerDown={() => {
                  holdTimer = setTimeout(() => setMulti([d]), 500);
                }}
                onPointerUp={() => clearTimeout(holdTimer)}
                onClick={() => {
                  if (multi) setMulti(multi.includes(d) ? multi.filter((x) => x !== d) : [...multi, d]);
                  else void pick([d]);
                }}
              >
                <span class="qv-row-label">{d.name}</span>
                <span class="qv-row-detail">{d.status}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {multi ? (
        <div class="qv-actions">
          <Button onClick={() => pick(multi)} disabled={multi.length === 0}>{`Continue with ${multi.length}`}</Button>
          <Button kind="ghost" onClick={() => setMulti(null)}>
            Cancel
          </Button>
        </div>
      ) : null}
      <Outcomes outcomes={outcomes} paths={sentPaths} />
    </Screen>
  );
}
