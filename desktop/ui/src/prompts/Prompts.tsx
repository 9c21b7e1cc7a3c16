// The prompts over every screen; "main" ones show only in the main window.
import { useEffect, useState } from 'preact/hooks';
import { useStore, Button, ErrorLine, useAction } from '../screens/kit';
import * as S from '../state/stores';
import { actions } from '../actions';
import { presentedOf } from '../actions/errors';
import { nav, navState } from '../nav/navigator';
import { formatSize, plural, short8 } from '../state/format';
import { timings } from '../state/timings';
import { GuidedSteps } from './GuidedSteps';
import { OfferParts } from '../screens/activity/OfferParts';

function Card(props: { testid: string; kicker?: string; title: string; children?: any }) {
  return (
    <div class="qv-prompt" role="dialog" aria-label={props.title} data-testid={props.testid}>
      {props.kicker ? <div class="qv-kicker">{props.kicker}</div> : null}
      <div class="qv-title">{props.title}</div>
      {props.children}
    </div>
  );
}

export function NearbyIncoming() {
  const q = useStore(S.nearbyRequests);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const r = q.waiting[0];
  if (!r) return null;
  const done = () => S.nearbyRequests.update((s) => ({ ...s, waiting: s.waiting.filter((w) => w.sessionId !== r.sessionId) }));
  const files = (
    <>
      <div>{`${plural(r.files.length, 'file')} · ${formatSize(r.totalBytes)}`}</div>
      <ul class="qv-list">
        {r.files.map((f) => (
          <li>{f.name}</li>
        ))}
      </ul>
    </>
  );
  const buttons = (
    <div class="qv-actions">
      <Button
        testid="accept-incoming"
        onClick={async () => {
          const ok = await act.run(() => actions.acceptNearbyIncoming(r.sessionId).then(() => true));
          if (ok) done();
        }}
      >
        Accept
      </Button>
      <Button kind="ghost" onClick={async () => (await act.run(() => actions.rejectNearbyIncoming(r.sessionId)), done())}>
        Decline
      </Button>
    </div>
  );
  if (r.quickShare)
    return (
      <Card testid="quick-share-incoming" kicker="QUICK SHARE" title="Incoming Quick Share transfer">
        <div>{`${r.peerName} wants to send you files`}</div>
        {files}
        <div class="qv-kicker">ID THIS DEVICE CLAIMS</div>
        <div class="qv-mono">{r.fingerprint}</div>
        {buttons}
        <div class="qv-muted">A code was scanned — that is all this proves. Nothing else about this device has been checked, and nothing is saved until you accept.</div>
        <ErrorLine error={act.error} />
      </Card>
    );
  const remedy = act.error && presentedOf(act.error).remedy === 'choose-download-dir';
  return (
    <Card testid="nearby-incoming" kicker="NOT ON YOUR ACCOUNT" title="Incoming transfer from a nearby device">
      <div>{`${r.peerName} wants to send you files`}</div>
      {files}
      <div class="qv-kicker">VERIFIED KEY OF THE SENDING DEVICE</div>
      <div class="qv-mono">{r.fingerprint}</div>
      {buttons}
      <div class="qv-muted">Nothing is saved until you accept. Declining ends the transfer.</div>
      <ErrorLine error={act.error} />
      {remedy ? (
        <Button kind="ghost" onClick={() => actions.chooseDownloadDir()}>
          Choose another download folder
        </Button>
      ) : null}
    </Card>
  );
}

function PairingCardView({ card }: { card: S.PairingCard }) {
  const devices = useStore(S.devices);
  const [left, setLeft] = useState(timings.pairingCountdownS);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  useEffect(() => {
    if (card.stage !== 'compare') return undefined;
    const t = setInterval(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearInterval(t);
  }, [card.stage]);
  const name = devices.find((d) => d.deviceId === card.deviceId)?.name || 'A nearby device';
  const drop = () => S.pairings.update((l) => l.filter((c) => c.pairingId !== card.pairingId));
  if (card.stage === 'failed')
    return (
      <Card testid="pairing-failed" title="Pairing failed">
        <div>The pairing did not complete.</div>
        <div class="qv-muted">Nothing was trusted. You can try pairing again.</div>
        <Button onClick={drop}>Close</Button>
      </Card>
    );
  if (card.stage === 'waiting')
    return (
      <Card testid="pairing-waiting" title="Waiting for them to confirm">
        <div class="qv-muted">You confirmed. Nothing is trusted until they do.</div>
      </Card>
    );
  const digits = card.sas.replace(/\s+/g, '');
  return (
    <Card testid="pairing-compare" kicker="PAIRING · NEW DEVICE" title="Do the digits match?">
      <div class="qv-sas">{`${digits.slice(0, 3)} ${digits.slice(3, 6)}`}</div>
      <div class="qv-muted">Check these with them. Both screens must show the same 6 digits.</div>
      <div class="qv-muted">{`${name}`}</div>
      <Button disabled={left > 0 || act.busy} onClick={() => act.run(() => actions.confirmPairingSas(card.pairingId, digits))}>
        {left > 0 ? `Compare the digits… ${left}s` : 'The digits match — pair'}
      </Button>
      <Button kind="ghost" onClick={async () => (await act.run(() => actions.cancelPairing(card.pairingId)), drop())}>
        Doesn't match
      </Button>
      <div class="qv-muted">A mismatch means someone else answered. Cancelling is the safe choice.</div>
      <ErrorLine error={act.error} />
    </Card>
  );
}

// Pairings this device started from the other device's code confirm themselves.
export const autoConfirm = new Set<string>();

export function PairingCheck() {
  const cards = useStore(S.pairings);
  useEffect(() => {
    for (const c of cards)
      if (c.stage === 'compare' && autoConfirm.has(c.pairingId)) {
        autoConfirm.delete(c.pairingId);
        void actions.confirmPairingSas(c.pairingId, c.sas.replace(/\s+/g, '')).catch(() => {});
        S.pairings.update((l) => l.map((x) => (x.pairingId === c.pairingId ? { ...x, stage: 'waiting' } : x)));
      }
  }, [cards]);
  return (
    <>
      {cards
        .filter((c) => !autoConfirm.has(c.pairingId))
        .map((c) => (
          <PairingCardView card={c} key={c.pairingId} />
        ))}
    </>
  );
}

function mmss(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function IncomingOffers() {
  const t = useStore(S.transfers);
  const groups = useStore(S.groups);
  const q = useStore(S.nearbyRequests);
  const [hidden, setHidden] = useState(false);
  const [firstAt, setFirstAt] = useState(0);
  const [now, setNow] = useState(Date.now());
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const known = new Set(groups.map((g) => g.groupId));
  const offers = t.offers.filter((o) => !o.groupId || !known.has(o.groupId));
  const count = offers.length;
  useEffect(() => {
    if (count === 0) {
      setHidden(false);
      setFirstAt(0);
    } else if (!firstAt) setFirstAt(Date.now());
  }, [count]);
  useEffect(() => {
    const i = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(i);
  }, []);
  if (count === 0 || hidden || q.waiting.length > 0) return null;
  const people = new Set(offers.map((o) => o.fromAccount || o.peer)).size;
  return (
    <Card testid="incoming-offers" kicker={`INCOMING · WAITING ${mmss(now - (firstAt || now))}`} title={people === 1 ? 'Someone is sending you files' : `${people} people are sending you files`}>
      <ul class="qv-list">
        {offers.map((o) => (
          <li class="qv-row">
            <OfferParts offer={o} run={act.run} />
          </li>
        ))}
      </ul>
      <button class="qv-link" onClick={() => setHidden(true)}>
        Not now — answer from Activity
      </button>
      <ErrorLine error={act.error} />
    </Card>
  );
}

export function StatusBanner() {
  const fate = useStore(S.accountFate);
  const settings = useStore(S.settings);
  const account = useStore(S.account);
  if (fate?.kind === 'suspended')
    return (
      <div class="qv-status" data-testid="status-banner">
        <b>Account suspended</b> An operator suspended this account. Sending through the server, the mailbox and share links are refused until it is lifted; devices on this network still work.
      </div>
    );
  const fw = settings.firewall;
  if (fw) {
    const kind = fw.kind ? ` (${fw.kind})` : '';
    const reason = fw.ports ? `${Array.isArray(fw.ports) ? fw.ports.join(', ') : String(fw.ports)} must be allowed inbound on your local network` : 'quorvane must be allowed through the firewall — that lets it accept incoming connections on ANY network this computer joins, not just this one';
    return (
      <div class="qv-status" data-testid="status-banner">
        <div>{fw.state === 'needs_fix' ? `Your firewall${kind} is blocking discovery — ${reason}` : fw.state === 'unknown' ? `Discovery may be blocked by your firewall${kind} — ${reason}` : 'This computer needs a one-time setup'}</div>
        {fw.bluetooth === 'needs_fix' ? <div>Bluetooth: iPhones get a pairing popup when they connect to this computer. The fix stops it.</div> : null}
        {fw.privacy === 'needs_fix' ? <div>Bluetooth privacy is off, so iPhones may fail to connect. The fix turns it on.</div> : null}
        <Button onClick={() => actions.firewallOpenPorts().catch(() => {})}>{fw.state === 'needs_fix' ? 'Allow (asks for your admin password)' : 'Fix (asks for your admin password)'}</Button>
        <Button kind="ghost" onClick={() => actions.openFirewallSettings().catch(() => {})}>
          Open firewall settings
        </Button>
      </div>
    );
  }
  if (account.hasAccount && !account.revoked && !account.serverConnected)
    return (
      <div class="qv-status" data-testid="status-banner">
        {settings.radios.lan === 'off' ? 'Offline — the local network is off too' : 'Offline'}
      </div>
    );
  return null;
}

export function TransferBanner() {
  const t = useStore(S.transfers);
  const navs = useStore(navState);
  const live = t.active.filter((r) => r.state === 'running' || r.state === 'pending');
  const top = navs.stack[navs.stack.length - 1];
  if (live.length === 0 || top?.route === '/transfer/progress') return null;
  const r = live[0];
  const pct = r.totalBytes > 0 ? Math.floor((r.doneBytes / r.totalBytes) * 100) : 0;
  return (
    <button class="qv-transfer-banner" data-testid="transfer-banner" onClick={() => nav.push('/transfer/progress', { id: r.id })}>
      <span>{`${r.direction === 'sent' ? 'Sending to' : 'Receiving from'} ${r.peer}`}</span>
      <span>{live.length > 1 ? `${pct}% · +${live.length - 1} more` : `${pct}%`}</span>
    </button>
  );
}

// The passing one-line notice. It lives in the bottom dock beside the guide
// card (see Shell), so the card never covers it.
export function Toast() {
  const toast = useStore(S.notices).toast;
  useEffect(() => {
    if (!toast) return undefined;
    const t = setTimeout(() => S.notices.update((x) => ({ ...x, toast: null })), timings.toastMs);
    return () => clearTimeout(t);
  }, [toast]);
  return toast ? (
    <div class="qv-toast" role="status">
      {toast}
    </div>
  ) : null;
}

export function Notices() {
  const n = useStore(S.notices);
  return n.notice ? (
    <Card testid="notice" kicker="Notice" title={n.notice.title}>
      <div class="qv-pre">{n.notice.text}</div>
      <Button onClick={() => S.notices.update((x) => ({ ...x, notice: null }))}>OK</Button>
    </Card>
  ) : null;
}

export function FilesConsent() {
  const c = useStore(S.clipboard);
  if (!c.needsFilesConsent) return null;
  return (
    <Card testid="files-consent" kicker="COPIED FILES WERE NOT SHARED" title="Always sync copied files?">
      <div>
        Always-on file clipboard sync lets ANY app on this device place files on the clipboard and have them sent automatically to all your devices. You accept this risk; quorvane is not responsible for data exfiltrated this way.
      </div>
      <div class="qv-muted">You can turn this off again in Settings → Clipboard.</div>
      <Button onClick={() => actions.resolveFilesConsent(true)}>I accept the risk — always sync</Button>
      <Button kind="ghost" onClick={() => actions.resolveFilesConsent(false)}>
        Not now
      </Button>
    </Card>
  );
}

export function OtherPrompts() {
  const p = useStore(S.prompts);
  const devices = useStore(S.devices);
  const account = useStore(S.account);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const clear = (k: keyof typeof p) => S.prompts.update((x) => ({ ...x, [k]: null }));
  useEffect(() => {
    if (!p.deepLink) return;
    const top = nav.top();
    if (!(top.route === '/transfer/share-accept' && top.params.shareId === p.deepLink)) nav.push('/transfer/share-accept', { shareId: p.deepLink });
    clear('deepLink');
  }, [p.deepLink]);
  if (p.wifiConsent) {
    const d = devices.find((x) => x.deviceId === p.wifiConsent.peer);
    const name = d?.name || `device ${String(p.wifiConsent.peer).slice(0, 8)}`;
    return (
      <Card testid="wifi-consent" title={`Connect directly to ${name}?`}>
        <div>This is the fastest way to send when there is no shared network. This device leaves your Wi-Fi until the transfer ends, then rejoins it.</div>
        <Button onClick={async () => (await act.run(() => actions.respondPeerWifiConsent(p.wifiConsent.sessionId, true)), clear('wifiConsent'))}>Connect</Button>
        <Button kind="ghost" onClick={async () => (await act.run(() => actions.respondPeerWifiConsent(p.wifiConsent.sessionId, false)), clear('wifiConsent'))}>
          Stay on this Wi-Fi
        </Button>
        <div class="qv-muted">The transfer continues either way — staying put may just be slower.</div>
      </Card>
    );
  }
  if (p.fallback) {
    const own = p.fallback.peerAccount && p.fallback.peerAccount === account.accountId;
    const f = S.friends.get().friends.find((x) => x.account === p.fallback.peerAccount);
    const name = own ? 'your other device' : f?.localName || f?.name || short8(p.fallback.peerAccount);
    return (
      <Card testid="delivery-failed" kicker="COULD NOT DELIVER DIRECTLY" title={`Couldn't reach ${name}`}>
        <div>They may be offline. Try again, or leave it in their mailbox to pick up later.</div>
        <Button onClick={async () => (await act.run(() => actions.retryOfferSend(p.fallback.offerId)), clear('fallback'))}>Try the direct path again</Button>
        <Button kind="ghost" onClick={async () => (await act.run(() => actions.sendOfferFilesViaMailbox(p.fallback.offerId)), clear('fallback'))}>
          Leave it in their mailbox
        </Button>
        <Button kind="ghost" onClick={() => clear('fallback')}>
          Not now
        </Button>
      </Card>
    );
  }
  if (p.friendAsk)
    return (
      <Card testid="nearby-friend-ask" title="Friend request from a nearby device">
        <div>{`${p.friendAsk.handle} wants to add you as a friend`}</div>
        <div class="qv-muted">If you accept, they see your username.</div>
        <Button onClick={async () => (await act.run(() => actions.answerNearbyFriend(p.friendAsk.deviceId, true)), clear('friendAsk'))}>Accept</Button>
        <Button kind="ghost" onClick={async () => (await act.run(() => actions.answerNearbyFriend(p.friendAsk.deviceId, false)), clear('friendAsk'))}>
          Not now
        </Button>
      </Card>
    );
  if (p.invite)
    return (
      <Card testid="enrollment-invite" kicker="DEVICE INVITE" title="Add this device to an account?">
        <div>{`${p.invite.offererName} is asking to add THIS device to its account. Accept only if you started this on the other device — everything on the account becomes reachable from here.`}</div>
        {account.hasAccount ? <div>{`This will sign you out of ${account.handle || 'your current account'} and add this device to the new account.`}</div> : null}
        <Button
          onClick={async () => {
            const replacing = account.hasAccount && S.settings.get().caps.enrollmentInviteReplace;
            await act.run(() => (replacing ? actions.acceptEnrollmentInviteReplacingAccount(p.invite.enrollId) : actions.respondEnrollmentInvite(p.invite.enrollId, true)));
            clear('invite');
            nav.push('/devices/pair', { joining: true });
          }}
        >
          Accept
        </Button>
        <Button kind="ghost" onClick={async () => (await act.run(() => actions.respondEnrollmentInvite(p.invite.enrollId, false)), clear('invite'))}>
          Decline
        </Button>
      </Card>
    );
  if (p.quickSas) {
    const words = p.quickSas.split(/\s+/).filter(Boolean);
    return (
      <Card testid="quick-share-sas" kicker="QUICK SHARE · SIX-WORD CHECK" title="Quick Share verification">
        <div>Do both screens show these six words?</div>
        <div class="qv-kicker">BOTH DEVICES MUST SHOW THE SAME 6 WORDS</div>
        <ol>
          {words.map((w, i) => (
            <li>{`${i + 1}. ${w}`}</li>
          ))}
        </ol>
        <Button onClick={async () => (await act.run(() => actions.quickShareConfirmSas(p.quickSas!)), clear('quickSas'))}>They match — continue</Button>
        <Button kind="ghost" onClick={async () => (await act.run(() => actions.quickShareCancel()), clear('quickSas'))}>
          They don't match — stop
        </Button>
        <ErrorLine error={act.error} />
      </Card>
    );
  }
  return null;
}

export function FatePrompts() {
  const fate = useStore(S.accountFate);
  if (fate?.kind === 'revoked')
    return (
      <Card testid="signed-out" title="This device was signed out.">
        <div>It was removed from your account. Files you received are still on this device.</div>
        <Button onClick={() => S.accountFate.set(null)}>OK</Button>
      </Card>
    );
  if (fate?.kind === 'deleted' || fate?.kind === 'deleted-here')
    return (
      <Card testid="account-deleted" kicker="ACCOUNT DELETED" title={fate.kind === 'deleted-here' ? 'Your account was deleted' : 'This account no longer exists'}>
        {fate.receipt?.receiptId ? <div class="qv-mono">{fate.receipt.receiptId}</div> : null}
        <Button onClick={() => (S.accountFate.set(null), nav.push('/auth/welcome'))}>Start a new account</Button>
      </Card>
    );
  return null;
}

export function PromptLayer({ popup }: { popup: boolean }) {
  const steps = useStore(S.guidedSteps);
  const top = useStore(navState);
  const onProgress = top.stack[top.stack.length - 1]?.route === '/transfer/progress';
  const firstSteps = Object.keys(steps)[0];
  return (
    <div class="qv-prompts">
      {popup ? null : <NearbyIncoming />}
      {popup ? null : <PairingCheck />}
      {popup ? null : <IncomingOffers />}
      {popup ? null : <FilesConsent />}
      {popup ? null : <OtherPrompts />}
      {firstSteps && !onProgress ? <GuidedSteps sessionId={firstSteps} /> : null}
      <FatePrompts />
      <Notices />
    </div>
  );
}
