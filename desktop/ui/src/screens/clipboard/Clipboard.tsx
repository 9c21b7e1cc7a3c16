import { useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useAction, Toggle, Empty } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { relativeTime } from '../../state/format';

export function Clipboard() {
  const c = useStore(S.clipboard);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const [copied, setCopied] = useState('');
  if (!c.enabled)
    return (
      <Screen title="Clipboard" testid="clipboard">
        <Empty title="CLIPBOARD SHARING IS OFF" text="Copy on one device, paste on another. Nothing is stored on a server.">
          <Button onClick={() => act.run(() => actions.setClipboardSync(true))}>Turn on clipboard sharing</Button>
        </Empty>
        <ErrorLine error={act.error} />
      </Screen>
    );
  const clips = [...c.history].sort((a, b) => b.at - a.at);
  return (
    <Screen title="Clipboard" kicker="SYNCED ACROSS YOUR DEVICES" testid="clipboard">
      {c.status ? <div class="qv-muted" data-testid="clip-status">{c.status}</div> : null}
      {clips.length === 0 ? <Empty title="NO CLIPS YET" text="Copy something on one of your devices and it shows up here." /> : null}
      <ul class="qv-list">
        {clips.map((x) => (
          <li class="qv-card" data-testid="clip">
            <div class="qv-kicker">{`FROM ${x.source.toUpperCase()}`}</div>
            <div class="qv-muted">{relativeTime(x.at)}</div>
            <button class={x.mono ? 'qv-mono qv-clip' : 'qv-clip'} data-mono={x.mono ? 'true' : 'false'} onClick={() => nav.push('/clipboard/detail', { key: x.key })}>
              {x.content}
            </button>
            <Button kind="ghost" onClick={() => act.run(async () => (await actions.copyClip(x.key), setCopied(x.key)))}>
              {copied === x.key ? 'Copied' : 'Copy'}
            </Button>
            {x.kind !== 'text' ? (
              <Button kind="ghost" onClick={() => act.run(() => actions.saveClipFiles(x.key))}>
                Save…
              </Button>
            ) : null}
            <Button kind="ghost" onClick={() => act.run(() => actions.pinClip(x.key, !x.pinned))}>
              {x.pinned ? 'Unpin' : 'Pin'}
            </Button>
            <Button kind="ghost" onClick={() => act.run(() => actions.deleteClip(x.key))}>
              Delete
            </Button>
          </li>
        ))}
      </ul>
      {clips.length ? <div class="qv-foot">END OF HISTORY</div> : null}
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function ClipDetail({ params }: { params: Record<string, unknown> }) {
  const c = useStore(S.clipboard);
  const devices = useStore(S.devices);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const [sent, setSent] = useState('');
  const x = c.history.find((h) => h.key === params.key);
  if (!x) return <Screen title="Clip" back testid="clip-detail" />;
  const mine = devices.filter((d) => d.kind === 'own' && !d.isSelf && d.online);
  return (
    <Screen title="Clip" back testid="clip-detail">
      <div class={x.mono ? 'qv-mono qv-pre' : 'qv-pre'}>{x.content}</div>
      <Button onClick={() => act.run(() => actions.copyClip(x.key))}>Copy to this device</Button>
      <div class="qv-kicker">Send to a device</div>
      {mine.length === 0 ? <div class="qv-muted">No other device of yours is reachable right now.</div> : null}
      {mine.map((d) => (
        <Button kind="ghost" onClick={() => act.run(async () => (await actions.copyClipToDevice(x.key, d.deviceId), setSent(`Sent to ${d.name}`)))}>
          {d.name}
        </Button>
      ))}
      {sent ? <div class="qv-muted">{sent}</div> : null}
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function ClipSettings() {
  const s = useStore(S.settings);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  return (
    <Screen title="Clipboard" back testid="clip-settings">
      <Toggle label="Clipboard sharing" on={s.clipboardSync} onChange={(on) => act.run(() => actions.setClipboardSync(on))} />
      <Toggle
        label="Always sync copied files"
        on={s.clipboardFilesAutoSync}
        onChange={(on) => (on ? S.clipboard.update((c) => ({ ...c, needsFilesConsent: true })) : act.run(() => actions.updateSettings({ clipboardFilesAutoSync: false })))}
      />
      <Button kind="ghost" onClick={() => act.run(() => actions.chooseClipSaveFolder())}>
        Save folder for copied files
      </Button>
      {s.clipSaveFolder ? <div class="qv-mono">{s.clipSaveFolder}</div> : null}
      <ErrorLine error={act.error} />
    </Screen>
  );
}
