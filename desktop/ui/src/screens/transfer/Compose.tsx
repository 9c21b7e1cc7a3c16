import { Screen, Button, useStore, NavRow, useFeature } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';

export function Compose() {
  const sel = useStore(S.selection);
  const text = useFeature('text');
  const names = sel.targets.map((t) => t.name);
  const label = names.length === 0 ? 'Choose a contact or device' : names.length === 1 ? names[0] : `${names[0]} +${names.length - 1} more`;
  return (
    <Screen kicker="NEW TRANSFER" title="Compose" back testid="compose">
      <NavRow
        label={label}
        testid="recipient-card"
        onClick={() => {
          actions.clearPendingShare();
          nav.push('/transfer/recipient');
        }}
      />
      {sel.quickSharePeer ? (
        <div class="qv-card">
          <div>They are connected and waiting for you to pick what to send.</div>
          <Button kind="ghost" onClick={async () => (await actions.endQuickShare().catch(() => {}), S.selection.set({ targets: [], quickSharePeer: '' }), nav.reset())}>
            End quick share
          </Button>
        </div>
      ) : null}
      <div class="qv-kicker">WHAT TO SEND</div>
      <div class="qv-grid">
        <NavRow label="Files" to="/transfer/files" />
        <NavRow label="Clipboard" to="/transfer/clipboard" />
        {text ? <NavRow label="Web link" to="/transfer/link" /> : null}
        {text ? <NavRow label="Quick text" to="/transfer/text" /> : null}
      </div>
      <div class="qv-foot">END-TO-END ENCRYPTED · DIRECT BETWEEN DEVICES</div>
    </Screen>
  );
}
