import { useEffect, useState } from 'preact/hooks';
import { Screen, Button, useStore, Empty, ErrorLine, useAction, Toggle } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { subscribeEvents } from '../../events';
import { presentedOf } from '../../actions/errors';
import { autoConfirm } from '../../prompts/Prompts';
import type { DeviceRow } from '../../state/devices';
import { QrCode } from '../qr';

function NearbyRow({ d, pairingId, onPair }: { d: DeviceRow; pairingId?: string; onPair: (d: DeviceRow) => void }) {
  return (
    <li class="qv-row" data-testid="nearby-row" data-device-id={d.deviceId}>
      <span class="qv-row-label">{d.name}</span>
      <span class="qv-row-detail">{d.status}</span>
      {d.paired || d.kind === 'own' ? (
        <>
          <Button kind="ghost" onClick={() => (S.selection.set({ ...S.selection.get(), targets: [d] }), nav.push('/transfer/compose'))}>
            Send
          </Button>
          {d.linkFailed ? <Button kind="ghost" onClick={() => void actions.retryConnect(d.key).catch(() => {})}>{`Retry connecting to ${d.name}`}</Button> : null}
        </>
      ) : pairingId ? (
        <Button kind="ghost" onClick={() => void actions.cancelPairing(pairingId).catch(() => {})}>
          Cancel
        </Button>
      ) : (
        <Button onClick={() => onPair(d)}>{`Pair with ${d.name}`}</Button>
      )}
    </li>
  );
}

export function Nearby() {
  const devices = useStore(S.devices).filter((d) => !d.isSelf && (d.kind === 'nearby' || d.nearbyNow));
  const s = useStore(S.settings);
  const [q, setQ] = useState('');
  const [cooldown, setCooldown] = useState(0);
  const [scanning, setScanning] = useState(true);
  const [qr, setQr] = useState('');
  const [code, setCode] = useState('');
  const [pairing, setPairing] = useState<{ key: string; id: string } | null>(null);
  const [line, setLine] = useState('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  useEffect(() => {
    void actions.startNearbyDiscovery().catch(() => setScanning(false));
    const un = subscribeEvents((e: any) => {
      if (e.type === 'nearby-scan-stopped') setScanning(false);
    });
    return () => {
      un();
      void actions.stopNearbyDiscovery().catch(() => {});
      if (pairingRef.id) void actions.cancelPairing(pairingRef.id).catch(() => {});
    };
  }, []);
  useEffect(() => {
    if (cooldown <= 0) return undefined;
    const t = setTimeout(() => setCooldown(cooldown - 1), 1000);
    return () => clearTimeout(t);
  }, [cooldown]);
  const pairingRef = { id: pairing?.id ?? '' };
  const pair = async (d: DeviceRow) => {
    setLine('Connecting…');
    try {
      const id = await actions.beginPairing(d.key.startsWith('ble:') ? d.key : d.deviceId || d.key);
      setPairing({ key: d.key, id: String(id) });
      setLine('');
    } catch (err) {
      const p = presentedOf(err);
      setLine(p.kind === 'peer-unreachable' || p.kind === 'no-local-path' ? `${d.name} can't be reached yet — turn on Bluetooth, or join the same Wi-Fi as this device.` : `Couldn't pair with ${d.name}. ${p.note}`);
    }
  };
  const needle = q.trim().toLowerCase();
  const shown = devices.filter((d) => !needle || d.name.toLowerCase().includes(needle));
  return (
    <Screen title="Nearby devices" back testid="nearby">
      <div class="qv-kicker">{s.visible ? 'Visible' : 'Hidden'}</div>
      <Toggle label="Visible to people nearby" on={s.visible} note="People nearby can see you" onChange={(on) => act.run(() => actions.updateSettings({ visible: on }))} />
      <input class="qv-input" placeholder="Search by name" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
      <Button
        kind="ghost"
        disabled={cooldown > 0}
        onClick={() =>
          act.run(async () => {
            try {
              const ms = Number(await actions.rescanNearby()) || 0;
              setScanning(true);
              setCooldown(Math.ceil(ms / 1000));
            } catch (err: any) {
              if (/not\s+(running|scanning)|no scan/i.test(String(err?.message))) {
                await actions.startNearbyDiscovery();
                setScanning(true);
              } else throw err;
            }
          })
        }
      >
        {cooldown > 0 ? `Rescan nearby (${cooldown}s)` : 'Rescan nearby'}
      </Button>
      {!scanning ? (
        <div>
          <span class="qv-kicker">SCAN STOPPED</span>
          <Button kind="ghost" onClick={() => act.run(async () => (await actions.startNearbyDiscovery(), setScanning(true)))}>
            Scan again
          </Button>
        </div>
      ) : null}
      {shown.length === 0 ? (
        <Empty title="No one nearby yet">
          <div>1. Other device: turn on Visible</div>
          <div>2. Same Wi-Fi, or Bluetooth on</div>
        </Empty>
      ) : (
        <ul class="qv-list">
          {shown.map((d) => (
            <NearbyRow d={d} pairingId={pairing?.key === d.key ? pairing.id : undefined} onPair={pair} />
          ))}
        </ul>
      )}
      {devices.some((d) => !d.paired) ? <div class="qv-muted">Names appear after pairing.</div> : null}
      {line ? <div class="qv-muted" data-testid="pair-line">{line}</div> : null}
      <div class="qv-card">
        <div class="qv-kicker">PAIR WITH CODE</div>
        <Button kind="ghost" onClick={() => act.run(async () => setQr(String(await actions.getPairingQr())))}>
          Show my QR code
        </Button>
        {qr ? <QrCode text={qr} label="My pairing code" /> : null}
        <div class="qv-mono" data-testid="my-pairing-code">{qr || 'NO CODE YET'}</div>
        {qr ? (
          <Button kind="ghost" onClick={() => act.run(() => actions.copyText(qr))}>
            Copy my pairing code
          </Button>
        ) : null}
        <input class="qv-input" aria-label="Their pairing code" placeholder="Or paste their code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
        <Button
          disabled={!code.trim() || act.busy}
          testid="pair-code"
          onClick={() =>
            act.run(async () => {
              setLine('Pairing…');
              const id = String(await actions.beginPairingFromQr(code.trim()));
              autoConfirm.add(id);
              setLine('');
            })
          }
        >
          Pair
        </Button>
      </div>
      <div class="qv-muted">You both check 6 digits to pair.</div>
      <ErrorLine error={act.error} />
    </Screen>
  );
}
