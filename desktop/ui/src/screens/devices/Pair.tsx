// Adding a device to the account, from either side.
import { useEffect, useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useAction } from '../kit';
import * as S from '../../state/stores';
import { actions } from '../../actions';
import { subscribeEvents } from '../../events';
import { QrCode } from '../qr';

function Words({ words }: { words: string[] }) {
  return (
    <>
      <div class="qv-kicker">BOTH DEVICES MUST SHOW THE SAME 6 WORDS</div>
      <ol class="qv-words">
        {words.map((w, i) => (
          <li>{`${i + 1}. ${w}`}</li>
        ))}
      </ol>
    </>
  );
}

export function Pair({ params }: { params: Record<string, unknown> }) {
  const account = useStore(S.account);
  const e = useStore(S.enrollment);
  const [code, setCode] = useState('');
  const [offers, setOffers] = useState<{ enrollId: string; name: string; address: string }[]>([]);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const joining = !account.hasAccount || Boolean(params.joining);
  useEffect(() => {
    if (!joining) return undefined;
    void actions.startEnrollDiscovery().catch(() => {});
    const un = subscribeEvents((ev: any) => {
      if (ev.type === 'enroll-offer-seen') setOffers((o) => [...o.filter((x) => x.enrollId !== ev.enrollId), { enrollId: ev.enrollId, name: ev.name, address: ev.address }]);
    });
    return () => {
      un();
      void actions.stopEnrollDiscovery().catch(() => {});
    };
  }, [joining]);

  if (e.phase === 'sas')
    return (
      <Screen kicker="ADD DEVICE · CONFIRM" title="Do these words match?" testid="enroll-sas">
        <Words words={e.sas} />
        {joining ? (
          <div class="qv-muted">Waiting for the other device to confirm. There is nothing to tap here — only the device that opened the code can complete the join.</div>
        ) : (
          <Button disabled={act.busy} onClick={() => act.run(() => actions.approveEnrollment())}>
            {act.busy ? 'Adding the device…' : 'They match — add the device'}
          </Button>
        )}
        <Button kind="ghost" onClick={() => actions.cancelEnrollment()}>
          They don't match — abort
        </Button>
        <div class="qv-muted">A mismatch means someone else answered. Aborting is the safe choice.</div>
        <ErrorLine error={act.error} />
      </Screen>
    );
  if (e.phase === 'done')
    return (
      <Screen kicker="DEVICE ADDED" title={joining ? 'This device joined the account' : 'Device added'} back testid="enroll-done" />
    );
  if (e.phase === 'failed')
    return (
      <Screen kicker="ADD DEVICE · STOPPED" title="Couldn't add the device" back testid="enroll-failed">
        <div class="qv-error">{e.error || 'Couldn\'t start — try again.'}</div>
        <Button onClick={() => actions.cancelEnrollment()}>Try again</Button>
      </Screen>
    );
  if (joining)
    return (
      <Screen kicker="JOIN ACCOUNT · TYPED CODE" title="Enter the code" back testid="enroll-join">
        <div>This is the new device — enter a code</div>
        <div class="qv-muted">On the device you are joining, open Settings · Devices · Add a device to your account and type the 6 digits it shows.</div>
        <input class="qv-input" aria-label="Join code" placeholder="Join code" inputMode="numeric" maxLength={6} value={code} onInput={(ev) => setCode((ev.target as HTMLInputElement).value.replace(/\D/g, ''))} />
        <Button disabled={code.length !== 6 || act.busy} onClick={() => act.run(() => actions.joinFromEnrollmentCode(code))}>
          {e.phase === 'joining' ? 'Connecting…' : 'Join this account'}
        </Button>
        <div class="qv-kicker">DEVICES OFFERING TO ADD YOU</div>
        {offers.length === 0 ? <div class="qv-muted">Nothing heard yet. Both devices must be on the same Wi-Fi network.</div> : null}
        {offers.map((o) => (
          <Button kind="ghost" onClick={() => act.run(() => actions.joinFromEnrollmentCode(code, o.enrollId))}>{`Join ${o.name || o.address}`}</Button>
        ))}
        <div class="qv-muted">The code only picks the device. The 6 words you compare next are what actually authorises the join.</div>
        {account.unfinished ? <Button kind="ghost" onClick={() => act.run(() => actions.discardUnclaimedAccount())}>Start over on this device</Button> : null}
        <ErrorLine error={act.error} />
      </Screen>
    );
  return (
    <Screen kicker="ADD DEVICE · END-TO-END ENCRYPTED" title="Add a device to your account" back testid="enroll-offer">
      {e.phase === 'offering' ? (
        <>
          <div class="qv-kicker">WAITING FOR A DEVICE</div>
          {e.qr ? <QrCode text={e.qr} label="The offer's QR code" /> : null}
          {e.qr ? <div class="qv-mono">{e.qr}</div> : null}
          {e.code ? (
            <>
              <div class="qv-kicker">OR ENTER THIS CODE</div>
              <div class="qv-sas">{e.code}</div>
            </>
          ) : null}
          <Button kind="ghost" onClick={() => act.run(() => actions.startEnrollmentOffer())}>
            Regenerate code
          </Button>
          <Button kind="ghost" onClick={() => act.run(() => (e.ble ? actions.startEnrollmentOffer() : actions.startEnrollmentOfferBle()))}>
            {e.ble ? 'Offer over Wi-Fi instead' : 'Offer over Bluetooth instead'}
          </Button>
        </>
      ) : (
        <Button onClick={() => act.run(() => actions.startEnrollmentOffer())}>Show the QR code</Button>
      )}
      <div class="qv-muted">Adding a device exchanges encryption keys directly between the two devices. The server never sees the secret.</div>
      <ErrorLine error={act.error} />
    </Screen>
  );
}
