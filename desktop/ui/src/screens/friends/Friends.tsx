import { useEffect, useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useAction, Toggle } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { confirm } from '../../dialogs';
import { plural } from '../../state/format';
import { QrCode } from '../qr';

export function FriendsList() {
  const f = useStore(S.friends);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const on = f.friends.filter((x) => x.online);
  const off = f.friends.filter((x) => !x.online);
  const row = (x: S.FriendRow) => (
    <button class="qv-row" onClick={() => nav.push('/friends/detail', { account: x.account })}>
      <span class="qv-row-label">{x.localName || x.name}</span>
      <span class="qv-row-detail">{x.online ? 'Online' : 'Offline'}</span>
    </button>
  );
  return (
    <Screen title="Friends" back testid="friends">
      {f.requests.map((r) => (
        <div class="qv-row">
          <span class="qv-row-label">{r.name}</span>
          <Button onClick={() => act.run(() => actions.respondFriendRequest(r.from, true))}>Accept</Button>
          <Button kind="ghost" onClick={() => act.run(() => actions.respondFriendRequest(r.from, false))}>
            Decline
          </Button>
        </div>
      ))}
      <div class="qv-kicker">YOUR FRIENDS</div>
      {on.map(row)}
      {off.map(row)}
      {f.blocked.length ? (
        <>
          <div class="qv-kicker">BLOCKED THIS SESSION</div>
          {f.blocked.map((b) => (
            <div class="qv-row">
              {b.name}
              <Button kind="ghost" onClick={() => act.run(() => actions.unblockUser(b.account))}>
                Unblock
              </Button>
            </div>
          ))}
          <div class="qv-muted">Only blocks made here since the app started can be listed. There is no way yet to see everyone you have ever blocked.</div>
        </>
      ) : null}
      <Button kind="ghost" onClick={() => act.run(() => actions.refreshFriends())}>
        Refresh from server
      </Button>
      <Button onClick={() => nav.push('/friends/add')}>Add a friend</Button>
      <Button kind="ghost" onClick={() => nav.push('/friends/scan')}>
        Scan QR code
      </Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function requestSentText(typed: string): string {
  const t = typed.trim();
  if (/^[0-9a-f]{64}$/i.test(t)) return "Friend request sent. You'll see them in your friends list once they accept.";
  const name = t.includes('@') || t.includes('.') ? t : `@${t}`;
  return `Friend request sent to ${name}. You'll see them in your friends list once they accept.`;
}

export function AddFriend() {
  const a = useStore(S.account);
  const [h, setH] = useState('');
  const [sent, setSent] = useState('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  return (
    <Screen title="Add a friend" back testid="add-friend">
      <div class="qv-kicker">BY USERNAME</div>
      <input class="qv-input" placeholder="username or e-mail" value={h} onInput={(e) => setH((e.target as HTMLInputElement).value)} />
      <Button disabled={!h.trim()} onClick={() => act.run(async () => (await actions.addFriend(h.trim()), setSent(requestSentText(h))))}>
        Send request
      </Button>
      {sent ? (
        <div class="qv-card">
          <div class="qv-kicker">Request sent</div>
          <div>{sent}</div>
        </div>
      ) : null}
      <div class="qv-kicker">BY QR CODE</div>
      {a.handle || a.accountId ? <QrCode text={a.handle || a.accountId} label="My QR code" /> : null}
      <div class="qv-mono">{a.handle || a.accountId}</div>
      <Button kind="ghost" onClick={() => nav.push('/friends/scan')}>
        Scan their QR
      </Button>
      <Button kind="ghost" onClick={() => act.run(() => actions.copyText(a.handle || a.accountId))}>
        Copy my username
      </Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function ScanFriend() {
  return (
    <Screen title="Scan" back testid="scan-friend">
      <div>Camera access is off, so nothing can be scanned. Turn it on in system settings, or type their username instead.</div>
    </Screen>
  );
}

export function FriendDetail({ params }: { params: Record<string, unknown> }) {
  const f = useStore(S.friends);
  const account = String(params.account ?? '');
  const x = f.friends.find((y) => y.account === account);
  const devs = f.devices[account];
  const [nick, setNick] = useState(x?.localName ?? '');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  useEffect(() => void actions.loadFriendDevices(account).catch(() => {}), [account]);
  if (!x) return <Screen title="Friend" back testid="friend-detail" />;
  const name = x.localName || x.name;
  return (
    <Screen title={name} back testid="friend-detail">
      <div>{x.online ? `Online · ${plural(devs?.length ?? x.deviceCount, 'device')}` : 'Offline'}</div>
      {x.resetAt ? <div class="qv-warn">{`${name} reset their account on ${new Date(x.resetAt).toLocaleDateString()}`}</div> : null}
      <Button
        onClick={() => {
          const row = S.devices.get().find((d) => d.account === account);
          if (row) S.selection.set({ ...S.selection.get(), targets: [row] });
          nav.push('/transfer/compose');
        }}
      >
        Send
      </Button>
      <div class="qv-kicker">THEIR DEVICES</div>
      <div class="qv-muted">Pick which device to send to — we never choose one for you.</div>
      {(devs ?? []).map((d) => (
        <div class="qv-row">{d.name}</div>
      ))}
      <div class="qv-kicker">ONLY ON THIS DEVICE</div>
      <input class="qv-input" placeholder="Local name" value={nick} onInput={(e) => setNick((e.target as HTMLInputElement).value)} />
      <Button kind="ghost" onClick={() => act.run(() => actions.setFriendLabel(account, { name: nick.trim() }))}>
        Edit
      </Button>
      <Toggle label="Auto-accept their transfers" on={x.autoAccept} onChange={(on) => act.run(() => actions.setFriendAutoAccept(account, on))} />
      <Button kind="danger" onClick={() => act.run(async () => (await actions.removeFriend(account), nav.back()))}>
        Unfriend
      </Button>
      <Button
        kind="danger"
        onClick={async () => {
          if (await confirm('Block', `${name} will be unfriended and cannot contact you again. Undo is in Settings · Friends, and only until the app restarts.`, 'Block'))
            await act.run(async () => (await actions.blockFriend(account), nav.back()));
        }}
      >
        Block
      </Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}
