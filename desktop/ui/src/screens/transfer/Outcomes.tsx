// The per-target lines of a send, with the follow-ups a block offers.
import { useEffect, useState } from 'preact/hooks';
import { Button, ErrorLine } from '../kit';
import { actions } from '../../actions';
import { presentedOf } from '../../actions/errors';
import { nav } from '../../nav/navigator';
import type { TargetOutcome } from './sending';

function PickDevice({ o, paths }: { o: TargetOutcome; paths: string[] }) {
  const [list, setList] = useState<{ deviceId: string; name: string }[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    actions.loadFriendDevices(o.row.account).then(setList, setError);
  }, [o.row.account]);
  return (
    <div class="qv-card" data-testid="pick-device">
      <div class="qv-kicker">{`${o.row.name.toUpperCase()} · WHICH DEVICE?`}</div>
      {error ? <div class="qv-error">{`Could not load their devices. ${presentedOf(error).note}`}</div> : null}
      {list === null && !error ? <div class="qv-muted">Loading their devices…</div> : null}
      {list?.map((d) => (
        <button
          class="qv-row"
          onClick={async () => {
            try {
              const id = await actions.sendFiles({ kind: 'friend-device', account: o.row.account, deviceId: d.deviceId }, paths);
              if (id) nav.replace('/transfer/progress', { id });
            } catch (err) {
              setError(err);
            }
          }}
        >
          {d.name}
        </button>
      ))}
      <div class="qv-foot">WHAT YOU PICKED IS STILL HERE · ONE TAP SENDS IT</div>
    </div>
  );
}

function Mailbox({ o, paths }: { o: TargetOutcome; paths: string[] }) {
  const [done, setDone] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const own = o.row.kind === 'own';
  if (done)
    return (
      <div class="qv-card">
        <div>Left in the mailbox</div>
        <div class="qv-muted">It stays sealed on the server until that device claims it.</div>
      </div>
    );
  return (
    <div class="qv-card">
      <Button
        onClick={async () => {
          try {
            if (own) await actions.sendToDeviceViaMailbox(o.row.deviceId, paths);
            else await actions.sendViaMailbox(o.row.account, paths);
            setDone(true);
          } catch (err) {
            setError(err);
          }
        }}
      >
        {own ? 'Send to their mailbox' : `Leave it in ${o.row.name}'s mailbox`}
      </Button>
      <div class="qv-foot">{own ? 'ENCRYPTED FOR THAT DEVICE ONLY · Each file waits separately' : 'ENCRYPTED FOR THEM ONLY · THE SERVER CANNOT READ IT'}</div>
      <ErrorLine error={error} />
    </div>
  );
}

export function Outcomes({ outcomes, paths }: { outcomes: TargetOutcome[]; paths: string[] }) {
  if (outcomes.length === 0) return null;
  return (
    <div class="qv-outcomes" data-testid="send-outcomes">
      {outcomes.map((o) =>
        o.block === 'pick-device' && outcomes.length === 1 ? (
          <PickDevice o={o} paths={paths} />
        ) : (
          <div>
            <div class="qv-error" data-testid="send-failure">
              {o.line}
            </div>
            {o.block === 'no-devices' || (o.row.kind === 'own' && o.error) ? <Mailbox o={o} paths={paths} /> : null}
          </div>
        ),
      )}
    </div>
  );
}
