import { useState } from 'preact/hooks';
import { useStore, Empty, useFeature } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { radarDevices, radarLayout, RINGS } from './radar';
import type { DeviceRow } from '../../state/devices';

type Filter = 'all' | 'mine' | 'friends';

export function openDevice(d: DeviceRow): void {
  if (d.kind === 'friend' && d.account) nav.push('/friends/detail', { account: d.account });
  else if (d.kind === 'own' || (d.kind === 'nearby' && d.paired)) nav.push('/devices/detail', { key: d.key });
  else {
    S.selection.set({ ...S.selection.get(), targets: [d] });
    nav.push('/transfer/compose');
  }
}

function startOfToday(): number {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function Home() {
  const devices = useStore(S.devices);
  const t = useStore(S.transfers);
  const account = useStore(S.account);
  const [filter, setFilter] = useState<Filter>('all');
  const [menu, setMenu] = useState(false);
  const guest = account.mode === 'guest' || !account.hasAccount;
  const shareLink = useFeature('shareLink');
  const self = devices.find((d) => d.isSelf);
  const blips = radarLayout(radarDevices(devices, t.history));
  const online = devices.filter((d) => d.online && !d.isSelf).length;
  const since = startOfToday();
  const today = t.history.filter((h) => (h.at > 1e12 ? h.at : h.at * 1000) >= since).length;
  const shown = devices.filter((d) => (filter === 'all' ? true : filter === 'mine' ? d.kind === 'own' : d.kind === 'friend' || d.kind === 'friend-device'));

  return (
    <section class="qv-page qv-home" data-testid="home">
      <div class="qv-wordmark">quorvane</div>
      <div class="qv-muted" data-testid="self-name">{self?.name ?? account.displayName}</div>
      <div class="qv-radar-wrap">
        <svg class="qv-radar" viewBox="0 0 200 200" width="200" height="200" data-testid="radar">
          {RINGS.map((r) => (
            <circle cx="100" cy="100" r={r.radius} fill="none" stroke="currentColor" stroke-dasharray="2 4" opacity="0.3" />
          ))}
          {blips.map((b) => (
            <g data-testid="blip" data-radius={b.radius} data-key={b.device.key} opacity={b.device.online ? 1 : 0.5} onClick={() => openDevice(b.device)}>
              <circle cx={b.x} cy={b.y} r="9" fill="var(--surface-2)" stroke={b.device.kind === 'own' ? 'var(--accent)' : 'var(--border-strong)'} />
              <text x={b.x} y={b.y + 3} text-anchor="middle" font-size="8" fill="currentColor">
                {b.device.name.slice(0, 1).toUpperCase()}
              </text>
            </g>
          ))}
        </svg>
        <button class="qv-plus" aria-label="Send or share" onClick={() => setMenu(!menu)}>
          +
        </button>
        {menu ? (
          <div class="qv-menu" role="menu" aria-label="Send or share">
            <div class="qv-kicker">Send or share</div>
            <button onClick={() => (S.selection.set({ targets: [], quickSharePeer: S.selection.get().quickSharePeer }), nav.push('/transfer/compose'))}>Send</button>
            <button onClick={() => nav.push('/transfer/quick-share')}>Quick share</button>
            {guest || !shareLink ? null : <button onClick={() => nav.push('/transfer/share')}>Create a public link</button>}
            {guest ? null : <button onClick={() => nav.push('/friends/add')}>Add friend</button>}
            <button onClick={() => nav.push('/devices/nearby')}>Find devices</button>
          </div>
        ) : null}
      </div>
      <button class="qv-link" onClick={() => nav.push('/transfer/quick-share')}>
        QUICK SHARE
      </button>
      <div class="qv-kicker" data-testid="home-counts">
        {online} ONLINE • {today} {today === 1 ? 'TRANSFER' : 'TRANSFERS'} TODAY
      </div>
      <div class="qv-filters">
        {(
          [
            ['all', 'All'],
            ['mine', 'My devices'],
            ['friends', 'Friends'],
          ] as [Filter, string][]
        ).map(([k, label]) => (
          <button class={filter === k ? 'qv-chip qv-chip-on' : 'qv-chip'} onClick={() => setFilter(k)}>
            {label}
          </button>
        ))}
        <button class="qv-link" onClick={() => nav.push('/devices/nearby')}>
          FIND DEVICES →
        </button>
      </div>
      {shown.length === 0 ? (
        <Empty title={guest ? 'NO ONE HERE YET' : 'NO ONE HERE YET — OPEN QUORVANE ON ANOTHER DEVICE, OR ADD A FRIEND'} />
      ) : (
        <ul class="qv-list" data-testid="device-list">
          {shown.map((d) => (
            <li>
              <button class="qv-row" data-testid="device-row" onClick={() => openDevice(d)}>
                <span class="qv-row-label">{d.name}</span>
                <span class="qv-row-detail">{d.handle ? `${d.handle} · ${d.status}` : d.status}</span>
                {d.needsUpdate ? <span class="qv-warn">This device needs an update</span> : null}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
