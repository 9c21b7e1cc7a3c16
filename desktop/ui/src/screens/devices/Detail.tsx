import { useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useAction } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { confirm } from '../../dialogs';
import { AvatarPicker } from '../profile/Avatar';

export function DeviceDetail({ params }: { params: Record<string, unknown> }) {
  const devices = useStore(S.devices);
  const t = useStore(S.transfers);
  const d = devices.find((x) => x.key === params.key || (x.deviceId && x.deviceId === params.deviceId));
  const [name, setName] = useState('');
  const [invite, setInvite] = useState('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  if (!d)
    return (
      <Screen title="Device" back testid="device-detail">
        <div>This device is not around any more.</div>
      </Screen>
    );
  const count = t.history.filter((h) => h.peerDeviceId === d.deviceId).length;
  return (
    <Screen title={d.name} back testid="device-detail">
      <div class="qv-row">
        <span class="qv-row-label">Operating system</span>
        <span class="qv-row-detail">{d.os}</span>
      </div>
      <div class="qv-row">{`${count} transfers with this device`}</div>
      {d.deviceId ? (
        <div class="qv-row">
          <span class="qv-row-label">Key fingerprint</span>
          <span class="qv-mono">{d.deviceId.slice(0, 16)}</span>
        </div>
      ) : null}
      {d.kind === 'own' ? (
        <AvatarPicker
          value={d.avatar}
          name={d.name}
          title={`Change avatar for ${d.name}`}
          onPreset={(id) => actions.setDeviceAvatarPreset(d.deviceId || d.key, id)}
          onPhoto={() => actions.setDeviceAvatarPhoto(d.deviceId || d.key)}
          onClear={() => actions.clearDeviceAvatar(d.deviceId || d.key)}
        />
      ) : null}
      {d.kind === 'own' ? (
        <div>
          <input class="qv-input" placeholder="Rename device" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <Button disabled={!name.trim()} onClick={() => act.run(() => actions.renameDevice(d.deviceId || d.key, name.trim()))}>
            Rename device
          </Button>
        </div>
      ) : null}
      <Button kind="ghost" onClick={() => act.run(() => actions.retryConnect(d.key))}>
        Retry connection
      </Button>
      {!d.isSelf ? <Button onClick={() => (S.selection.set({ ...S.selection.get(), targets: [d] }), nav.push('/transfer/compose'))}>Send</Button> : null}
      {d.kind === 'own' && !d.isSelf ? (
        <Button
          kind="danger"
          onClick={async () => {
            if (await confirm('Remove device', `${d.name} will lose access to this account. This cannot be undone.`, 'Remove device')) await act.run(() => actions.revokeDevice(d.deviceId));
          }}
        >
          Remove device
        </Button>
      ) : null}
      {d.kind === 'nearby' && d.paired ? (
        <>
          <Button
            kind="danger"
            onClick={async () => {
              if (await confirm('Unpair', `${d.name} will have to pair with you again before it can send you anything. Nothing already received is removed.`, 'Unpair'))
                await act.run(() => actions.unpairDevice(d.deviceId));
            }}
          >
            Unpair
          </Button>
          {S.account.get().hasAccount ? (
            <Button kind="ghost" onClick={() => act.run(async () => (await actions.inviteDeviceToAccount(d.key), setInvite(`Invited — waiting for ${d.name} to accept`)))}>
              Add to my account
            </Button>
          ) : null}
          {S.account.get().hasAccount && S.settings.get().caps.nearbyFriendAsk ? (
            <Button kind="ghost" onClick={() => act.run(() => actions.askNearbyFriend(d.deviceId))}>
              Add as friend
            </Button>
          ) : null}
        </>
      ) : null}
      {invite ? <div class="qv-muted">{invite}</div> : null}
      <ErrorLine error={act.error} />
    </Screen>
  );
}
