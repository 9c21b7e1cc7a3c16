// "Choose how to send this": one card per step the program asks about.
import { useStore, Button, ErrorLine, useAction } from '../screens/kit';
import * as S from '../state/stores';
import { actions } from '../actions';
import { formatSize } from '../state/format';

export const LANE_TEXT: Record<string, string> = { 'lan-direct': 'this network', 'peer-wifi': 'a direct Wi-Fi link', 'server-p2p': 'the internet' };

function costLine(lane: string): string {
  if (lane === 'server-p2p') return 'This may use your mobile data.';
  if (lane === 'peer-wifi') return 'You leave your current network until it ends.';
  return 'It picks up where it stopped.';
}

export function GuidedSteps({ sessionId, inline }: { sessionId: string; inline?: boolean }) {
  const steps = useStore(S.guidedSteps)[sessionId] ?? [];
  const caps = useStore(S.settings).caps;
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  if (steps.length === 0) return null;
  const sum = steps.find((s: any) => s.summary)?.summary;
  const peer = steps.find((s: any) => s.peerName)?.peerName || 'them';
  const head = sum ? `Send ${sum.firstName || `${sum.fileCount} files`} (${formatSize(sum.totalBytes)}) to ${peer} — pick how:` : 'Pick how this transfer goes.';
  const choose = (lane: string, consent: boolean) => act.run(() => actions.chooseTransferPath(sessionId, lane, consent));
  return (
    <div class={inline ? 'qv-card' : 'qv-sheet'} data-testid="guided-steps">
      {inline ? null : <div class="qv-title">Choose how to send this</div>}
      <div>{head}</div>
      {steps.map((s: any) => (
        <div class="qv-card">
          {s.peerAnswer === 'declined-path' ? <div>{`${peer} declined that path.`}</div> : null}
          {s.peerAnswer === 'declined-transfer' ? <div>{`${peer} declined the transfer.`}</div> : null}
          <div class="qv-muted">{costLine(s.lane)}</div>
          {s.action === 'enable' ? (
            s.reason === 'permission-missing' && caps.grantSettings ? (
              <>
                <Button kind="ghost" onClick={() => act.run(() => actions.openGrantSettings())}>
                  Open permission settings
                </Button>
                <Button onClick={() => choose(s.lane, false)}>I've done this</Button>
              </>
            ) : s.lane === 'peer-wifi' && s.mechanism !== 'unassisted' ? (
              <>
                <Button kind="ghost" onClick={() => act.run(() => actions.openWifiSettings())}>
                  Open Wi-Fi settings
                </Button>
                <Button onClick={() => choose(s.lane, false)}>I've turned it on</Button>
              </>
            ) : (
              <Button onClick={() => choose(s.lane, false)}>{s.reason === 'permission-missing' ? "I've done this" : "I've turned it on"}</Button>
            )
          ) : null}
          {s.action === 'host' ? <Button onClick={() => choose(s.lane, false)}>Start the hotspot</Button> : null}
          {s.action === 'join' ? <Button onClick={() => choose(s.lane, false)}>Join it</Button> : null}
          {s.action === 'switch-to' ? <Button onClick={() => choose(s.lane, false)}>{`Switch to ${LANE_TEXT[s.lane]}`}</Button> : null}
          {s.action === 'retry' ? <Button onClick={() => act.run(() => actions.retryTransfer(sessionId))}>Try again</Button> : null}
          {s.action === 'confirm' ? <Button onClick={() => choose(s.lane, s.lane === 'server-p2p')}>Go ahead</Button> : null}
          {s.action === 'consent-internet' ? (
            <>
              <Button onClick={() => choose(s.lane, true)}>Use the internet</Button>
              <Button kind="ghost" onClick={() => choose(s.alternatives[0] ?? 'lan-direct', false)}>
                Not over the internet
              </Button>
            </>
          ) : null}
          {s.alternatives.map((l: string) => (
            <Button kind="ghost" onClick={() => choose(l, false)}>{`Use ${LANE_TEXT[l]}`}</Button>
          ))}
        </div>
      ))}
      <Button kind="danger" onClick={() => act.run(() => actions.declineTransfer(sessionId))}>
        End this transfer
      </Button>
      <ErrorLine error={act.error} />
    </div>
  );
}
