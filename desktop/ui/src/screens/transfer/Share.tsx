// Public links, opening one, the receive list and quick share.
import { useEffect, useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useAction, Empty, useFeature, Unavailable } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { subscribeEvents } from '../../events';
import { shareUrl } from '../../state/server';
import { plural } from '../../state/format';
import { QrCode } from '../qr';

export function expiryText(expiresMs: number, now = Date.now()): string {
  const left = expiresMs - now;
  if (left <= 0) return 'expired';
  const min = Math.ceil(left / 60_000);
  if (min < 60) return `expires in ${min} min`;
  const h = Math.ceil(left / 3_600_000);
  if (h < 48) return `expires in ${h}h`;
  return `expires in ${Math.ceil(left / 86_400_000)}d`;
}

export function ShareLink() {
  const [progress, setProgress] = useState<number | null>(null);
  const [share, setShare] = useState<{ url: string; password: string } | null>(null);
  const [copied, setCopied] = useState(false);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const on = useFeature('shareLink');
  useEffect(
    () =>
      subscribeEvents((e: any) => {
        if (e.type === 'share-upload' && e.totalBytes > 0) setProgress(Math.floor((e.sentBytes / e.totalBytes) * 100));
      }),
    [],
  );
  if (share)
    return (
      <Screen title="Share link" back testid="share-created">
        <div class="qv-mono" data-testid="share-url">{share.url}</div>
        <div class="qv-kicker">ONE-TIME PASSWORD</div>
        <div class="qv-mono" data-testid="share-password">{share.password}</div>
        <Button onClick={() => act.run(async () => (await actions.copyShareLink(share.url, share.password), setCopied(true)))}>{copied ? 'Copied' : 'Copy link & password'}</Button>
        <div class="qv-foot">THE PASSWORD IS SHOWN ONCE · IT IS STORED NOWHERE</div>
        <div class="qv-foot">SEALED ON THIS DEVICE · THE SERVER NEVER SEES THE CONTENTS</div>
        <div class="qv-foot">ANYONE WITH BOTH CAN OPEN IT</div>
        <ErrorLine error={act.error} />
      </Screen>
    );
  return (
    <Screen title="Public link" back testid="share">
      {on ? null : <Unavailable />}
      <Button disabled={!on || act.busy} onClick={() => act.run(async () => setShare(await actions.createShareLink()))}>
        Create link
      </Button>
      {progress !== null && act.busy ? <div class="qv-muted">{`Sealing… ${progress}%`}</div> : null}
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function ShareAccept({ params }: { params: Record<string, unknown> }) {
  const id = String(params.shareId ?? '');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  return (
    <Screen kicker="SHARED WITH YOU" title="Open this share" back testid="share-accept">
      <div>The files are sealed. The one-time password you were sent unlocks them in your browser — this app never sees it, and neither does the server.</div>
      <div class="qv-kicker">SHARE ID</div>
      <div class="qv-mono">{id}</div>
      <Button onClick={() => act.run(() => actions.openExternal(shareUrl(id)))}>Open in browser</Button>
      <Button kind="ghost" onClick={() => act.run(() => actions.copyText(shareUrl(id)))}>
        Copy link
      </Button>
      <div class="qv-muted">
        A share link expires on its own, and whoever created it can revoke it at any time. If the page says it cannot be opened, ask them for a new one — the message is the same for a wrong password and an expired link, on purpose.
      </div>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function Receive({ params }: { params: Record<string, unknown> }) {
  const t = useStore(S.transfers);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const offers = t.offers.filter((o) => !params.account || o.fromAccount === params.account);
  if (offers.length === 0) return <Screen title="NOTHING WAITING" back testid="receive"><div>No one is asking to send you anything right now.</div></Screen>;
  const peer = offers[0].peer;
  return (
    <Screen kicker={`RECEIVING FROM ${peer.toUpperCase()}`} title={plural(offers.reduce((a, o) => a + o.fileCount, 0), 'item')} back testid="receive">
      <Button onClick={() => act.run(() => Promise.all(offers.map((o) => actions.respondToOffer(o.id, true))))}>Accept all</Button>
      <Button kind="ghost" onClick={() => act.run(() => Promise.all(offers.map((o) => actions.respondToOffer(o.id, false))))}>
        Decline
      </Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

const FAILURES: Record<string, string> = {
  'sas-mismatch':
    'The other screen reported that the six words did not match, so nothing was sent. That can mean someone else was in the middle of the connection, or that the words were read off the wrong screen. Check with the other person before trying again.',
  'locked-out': 'The six words were checked three times and never matched, so this code is dead. Only a fresh code from the other device can start it again.',
  declined: 'The other device stopped the hand-off, so nothing was sent. If that was not deliberate, ask them for a new code.',
  'timed-out': 'Nobody answered in time, so nothing was sent. Ask the other device for a new code.',
  'handshake-failed': 'The two devices could not agree on an encrypted link, so nothing was sent. Ask the other device for a new code.',
  'link-lost': 'The connection dropped before anything was sent. Nothing was refused — check both devices are on the same network or close together, then ask for a new code.',
};

export function quickShareFailure(reason: string, error: string): string {
  return FAILURES[reason] ?? error;
}

export function QuickShare() {
  const [card, setCard] = useState<{ payload: string; numericCode: string; expiresAtMs: number } | null>(null);
  const [state, setState] = useState<string>('Making a code…');
  const [mode, setMode] = useState<'show' | 'receive'>('show');
  const [code, setCode] = useState('');
  const [now, setNow] = useState(Date.now());
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const show = () =>
    act.run(async () => {
      const c = await actions.quickShareShow();
      setCard({ payload: String(c?.payload ?? ''), numericCode: String(c?.numericCode ?? ''), expiresAtMs: Number(c?.expiresAtMs) || 0 });
      setState('live');
    });
  useEffect(() => {
    void show();
    const tick = setInterval(() => setNow(Date.now()), 1000);
    const un = subscribeEvents((e: any) => {
      if (e.type === 'quick-share-armed') setCard({ payload: e.payload, numericCode: e.numericCode, expiresAtMs: e.expiresAtMs }), setState('live');
      if (e.type === 'quick-share-disarmed') setState(e.reason === 'expired' ? 'This code has expired. Nobody can use it any more.' : e.reason === 'radio-lost' ? 'This code stopped being broadcast to nearby devices. It comes back on its own if Bluetooth returns.' : 'This code was turned off. Nobody can use it any more.');
      if (e.type === 'quick-share-established') {
        const short = String(e.peer).slice(-4).toUpperCase();
        S.selection.set({ targets: [{ ...blankTarget(e.peer), name: `Quick Share · ${short}`, status: 'Reached by code' }], quickSharePeer: e.peer });
        nav.replace('/transfer/compose');
      }
      if (e.type === 'quick-share-failed') setState(quickShareFailure(e.reason, e.error));
      if (e.type === 'quick-share-done') setState(`Received ${plural(e.fileCount, 'file')} ✓`);
    });
    return () => (clearInterval(tick), un());
  }, []);
  if (mode === 'receive')
    return (
      <Screen title="Receive files" back testid="quick-share-receive">
        <div>On the device with the files, open Quick Share and read off the 6 digits beside the code it shows.</div>
        <input class="qv-input" aria-label="Their Quick Share code" inputMode="numeric" maxLength={6} value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value.replace(/\D/g, ''))} />
        <Button disabled={code.length !== 6 || act.busy} onClick={() => act.run(() => actions.quickShareBeginFromCode(code))}>
          {act.busy ? 'Finding…' : 'Find their device'}
        </Button>
        <div class="qv-muted">{state === 'live' || state === 'Making a code…' ? '' : state}</div>
        <ErrorLine error={act.error} />
      </Screen>
    );
  const left = card ? Math.max(0, Math.floor((card.expiresAtMs - now) / 1000)) : 0;
  return (
    <Screen title="Quick share" back testid="quick-share">
      {state !== 'live' ? <div class="qv-muted">{state}</div> : null}
      {card && state === 'live' ? (
        <>
          <QrCode text={card.payload} label="Quick share code" />
          <div class="qv-mono qv-qr">{card.payload}</div>
          <div class="qv-kicker">OR TYPE THESE SIX DIGITS</div>
          <div class="qv-sas">{card.numericCode}</div>
          <div class="qv-muted">{`${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`}</div>
        </>
      ) : null}
      <Button kind="ghost" onClick={() => act.run(async () => (await actions.quickShareCancel().catch(() => {}), await show()))}>
        Show a new code
      </Button>
      <Button kind="ghost" onClick={() => nav.push('/transfer/compose')}>
        Choose what to send
      </Button>
      <Button kind="ghost" onClick={() => nav.push('/transfer/share')}>
        Create a public link
      </Button>
      <Button kind="ghost" onClick={() => setMode('receive')}>
        Type a code to receive
      </Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

function blankTarget(deviceId: string): any {
  return { key: `qs:${deviceId}`, kind: 'nearby', account: '', handle: '', deviceId, name: '', mine: false, isSelf: false, online: true, status: '', os: 'android', form: 'generic', lastActiveAt: 0, pairedAt: 0, paired: false, linkFailed: false, code: '', peerRadioHint: '', nearbyNow: true, needsUpdate: false, avatar: null };
}

void Empty;
