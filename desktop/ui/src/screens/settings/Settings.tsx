import { useEffect, useState } from 'preact/hooks';
import { Screen, Button, useStore, NavRow, Section, Toggle, ErrorLine, useAction } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { confirm } from '../../dialogs';
import { formatSize, plural } from '../../state/format';

declare const __QV_UI_VERSION__: string;
export const UI_VERSION = typeof __QV_UI_VERSION__ === 'string' ? __QV_UI_VERSION__ : '';

export function SignOutRows() {
  const devices = useStore(S.devices);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const [left, setLeft] = useState<string[] | null>(null);
  const others = devices.filter((d) => d.kind === 'own' && !d.isSelf).length;
  return (
    <div>
      <Button
        kind="danger"
        testid="sign-out"
        onClick={async () => {
          const status = await actions.recoveryPhraseStatus().catch(() => ({ exists: false, confirmed: false }));
          const others_ = others === 0 ? 'No other device is signed in to this account.' : `Your other ${others} ${others === 1 ? 'device stays' : 'devices stay'} signed in.`;
          const rec = status.exists
            ? 'You can get back in with your 12-word recovery phrase.'
            : others > 0
              ? 'You have not saved a recovery phrase, so the only way back in is to link this device again from one of your other devices.'
              : 'You have not saved a recovery phrase and no other device is linked. Once you sign out, this account cannot be recovered — not by you and not by us.';
          const ok = await confirm('Sign out of this device?', `This erases this device's account keys and everything Quorvane stored locally. Received files stay on disk.\n${others_}\n${rec}`, 'Sign out');
          if (ok) await act.run(() => actions.signOut());
        }}
      >
        Sign out of this device
      </Button>
      <Button
        kind="danger"
        onClick={async () => {
          const n = others + 1;
          const ok = await confirm(
            'Sign out everywhere?',
            `This signs out all ${n} ${n === 1 ? 'device' : 'devices'} on the account and erases this device's keys. Received files stay on disk.\nA device that is offline right now may stay signed in — you will be told which.`,
            'Sign out everywhere',
          );
          if (!ok) return;
          const r: any = await act.run(() => actions.signOutEverywhere());
          if (r?.notRevoked?.length) setLeft(r.notRevoked.map(String));
        }}
      >
        Sign out everywhere
      </Button>
      {left ? (
        <div class="qv-card">
          <div class="qv-kicker">Some devices are still signed in</div>
          {left.map((d) => (
            <div>{d}</div>
          ))}
        </div>
      ) : null}
      {act.error ? (
        <div>
          <div class="qv-kicker">Sign out failed</div>
          <ErrorLine error={act.error} />
        </div>
      ) : null}
    </div>
  );
}

export function Settings() {
  const account = useStore(S.account);
  const guest = account.mode !== 'account';
  return (
    <Screen title="Settings" testid="settings">
      <NavRow label={account.displayName || 'This device'} detail={guest ? 'Guest' : account.email || account.handle || 'No email claimed'} to="/profile" />
      {guest ? <NavRow label="Create your account" to="/auth/signin" /> : null}
      {guest ? null : (
        <Section title="ACCOUNT">
          <NavRow label="Devices" to="/settings/devices" />
          <NavRow label="Friends" to="/settings/friends" />
          <NavRow label="Clipboard" to="/clipboard/ios" />
        </Section>
      )}
      <Section title="PRIVACY">
        <NavRow label="Security & privacy" to="/settings/security" />
        <NavRow label="Permissions" to="/settings/permissions" />
      </Section>
      <Section title="STORAGE">
        <NavRow label="Local storage" to="/settings/storage" />
      </Section>
      <Section title="SUPPORT">
        <NavRow label="About" to="/settings/about" />
        <NavRow label="Guides" to="/settings/guides" />
        <NavRow label="Report a problem" to="/settings/feedback" />
        <NavRow label="Privacy policy" onClick={() => void actions.openExternal('https://quorvane.app/privacy').catch(() => {})} />
        <NavRow label="Terms of service" onClick={() => void actions.openExternal('https://quorvane.app/terms').catch(() => {})} />
      </Section>
      <div class="qv-wordmark">quorvane</div>
      <div class="qv-kicker">{`VERSION ${UI_VERSION}`}</div>
      {guest ? null : <SignOutRows />}
    </Screen>
  );
}

export function About() {
  const caps = useStore(S.settings).caps;
  const [taps, setTaps] = useState(0);
  const [error, setError] = useState('');
  const open = (url: string) => actions.openExternal(url).catch(() => setError("Couldn't open the browser"));
  return (
    <Screen title="About" back testid="about">
      <div class="qv-kicker" data-testid="version">{`VERSION ${UI_VERSION}`}</div>
      <button class="qv-wordmark" onClick={() => setTaps(taps + 1)}>
        quorvane
      </button>
      <div>Encrypted file & clipboard transfer. Direct between your devices.</div>
      <NavRow label="Website" onClick={() => void open('https://quorvane.app')} />
      <NavRow label="Privacy policy" onClick={() => void open('https://quorvane.app/privacy')} />
      <NavRow label="Terms of service" onClick={() => void open('https://quorvane.app/terms')} />
      <NavRow label="Open source licenses" to="/legal/oss" />
      {error ? <div class="qv-error">{error}</div> : null}
      {taps >= 7 && caps.journal ? (
        <Section title="DEVELOPER">
          <NavRow label="Diagnostics" to="/settings/diagnostics" />
        </Section>
      ) : null}
    </Screen>
  );
}

export function lockLabel(m: number | null): string {
  if (m === null) return 'Never';
  if (m === 0) return 'On leaving';
  if (m === 1) return '1 min';
  if (m < 60) return `${m} min`;
  if (m === 60) return '1 hour';
  return `${Math.round(m / 60)} hours`;
}

export function blePlaneText(p: { started: boolean; advertising: boolean; scanning: boolean }, radio: string): string {
  if (radio === 'denied') return 'PERMISSION DENIED';
  if (!p.started) return 'OFF';
  if (!p.advertising && !p.scanning) return 'NOT FINDABLE OR SCANNING';
  if (!p.advertising) return 'NOT FINDABLE';
  if (!p.scanning) return 'NOT SCANNING';
  return 'ON';
}

export function Security() {
  const s = useStore(S.settings);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  return (
    <Screen title="Security & privacy" back testid="security">
      <Toggle
        label="Require PIN on launch"
        on={Boolean(s.appPinSet)}
        onChange={async (on) => {
          if (on) nav.push('/settings/app-pin');
          else if (await confirm('Turn off the app PIN?', 'Anyone who picks up this device can open Quorvane, see your transfer history and send files as you.', 'Turn off')) await act.run(() => actions.clearAppPin());
        }}
      />
      {s.appPinSet ? <NavRow label="Change PIN" to="/settings/app-pin" /> : null}
      <NavRow label="Auto-lock after" detail={lockLabel(s.autoLockMinutes)} to="/settings/auto-lock" />
      <div class="qv-row">{s.keystoreBackend ? `Key storage: ${s.keystoreBackend}` : 'Key storage unavailable'}</div>
      <NavRow label="Recovery phrase" to="/settings/recovery-phrase" />
      <Toggle
        label="Read receipts"
        on={s.readReceipts}
        note="Tells the sender when you open something they sent. It only reaches them while you are both connected — otherwise it is simply dropped."
        onChange={(on) => act.run(() => actions.updateSettings({ readReceipts: on }))}
      />
      <Toggle label="Show me as online" on={s.presenceOnline} onChange={(on) => act.run(() => actions.updateSettings({ presenceOnline: on }))} />
      <Toggle label="Visible to people nearby" on={s.visible} onChange={(on) => act.run(() => actions.updateSettings({ visible: on }))} />
      <Toggle label="Keep running in the background" on={s.runInBackground} onChange={(on) => act.run(() => actions.updateSettings({ runInBackground: on }))} />
      <div class="qv-row">
        <span class="qv-row-label">Bluetooth</span>
        <span class="qv-row-detail">{blePlaneText(s.blePlane, s.radios.bluetooth)}</span>
      </div>
      <div class="qv-row">
        <span class="qv-row-label">Biometric unlock</span>
        <span class="qv-row-detail">NOT SUPPORTED ON THIS DEVICE</span>
      </div>
      <NavRow label="Auto-delete history" to="/settings/auto-delete" />
      <ErrorLine error={act.error} />
      <Section title="DANGER ZONE">
        <SignOutRows />
        <NavRow label="Delete account" to="/settings/delete-account" />
      </Section>
    </Screen>
  );
}

export const PIN_MIN = 4;
export const PIN_MAX = 64;

export function AppPin() {
  const s = useStore(S.settings);
  const [cur, setCur] = useState('');
  const [a, setA] = useState('');
  const [b, setB] = useState('');
  const [msg, setMsg] = useState('');
  const change = Boolean(s.appPinSet);
  const save = async () => {
    if (change) {
      if (!cur) return setMsg('Enter your current PIN.');
      const ok = await actions.verifyAppPin(cur).catch(() => false);
      if (!ok) return setMsg('That is not your current PIN.');
    }
    if (a.length < PIN_MIN || a.length > PIN_MAX) return setMsg(`Use between ${PIN_MIN} and ${PIN_MAX} characters.`);
    if (a !== b) return setMsg('The two entries do not match.');
    try {
      await actions.setAppPin(a);
      nav.back();
    } catch (err: any) {
      setMsg(String(err?.message ?? err));
    }
  };
  const field = (label: string, v: string, set: (x: string) => void) => (
    <input class="qv-input" type="password" aria-label={label} placeholder={label} value={v} onInput={(e) => set((e.target as HTMLInputElement).value)} />
  );
  return (
    <Screen title={change ? 'Change PIN' : 'Set a PIN'} back testid="app-pin">
      {change ? field('Current PIN', cur, setCur) : null}
      {field('New PIN', a, setA)}
      {field('New PIN again', b, setB)}
      <Button onClick={save}>Save</Button>
      {msg ? <div class="qv-error">{msg}</div> : null}
    </Screen>
  );
}

function Choice(props: { title: string; options: [string, number][]; value: number | null; onPick: (v: number) => unknown; testid: string }) {
  const act = useAction(async (v: number) => props.onPick(v));
  return (
    <Screen title={props.title} back testid={props.testid}>
      {props.options.map(([label, v]) => (
        <button class={(props.value ?? 0) === v ? 'qv-row qv-row-on' : 'qv-row'} onClick={() => act.run(v)}>
          {label}
        </button>
      ))}
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function AutoLock() {
  const s = useStore(S.settings);
  return (
    <Choice
      testid="auto-lock"
      title="Auto-lock"
      value={s.autoLockMinutes}
      onPick={(v) => actions.updateSettings({ autoLockMinutes: v })}
      options={[
        ['When I leave the app', 0],
        ['After 1 minute', 1],
        ['After 5 minutes', 5],
        ['After 15 minutes', 15],
        ['After 1 hour', 60],
        ['After 24 hours', 1440],
      ]}
    />
  );
}

export function AutoDelete() {
  const s = useStore(S.settings);
  return (
    <Choice
      testid="auto-delete"
      title="Auto-delete history"
      value={s.autoDeleteDays}
      onPick={(v) => actions.updateSettings({ autoDeleteDays: v })}
      options={[
        ['Never', 0],
        ['After 7 days', 7],
        ['After 30 days', 30],
        ['After 90 days', 90],
        ['After 180 days', 180],
        ['After 1 year', 365],
      ]}
    />
  );
}

export function Storage() {
  const s = useStore(S.settings);
  const t = useStore(S.transfers);
  const [usage, setUsage] = useState<any>(null);
  const [freed, setFreed] = useState<string>('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  useEffect(() => {
    actions.storageUsage().then(setUsage, () => setUsage(null));
  }, []);
  return (
    <Screen title="Local storage" back testid="storage">
      <Section title="RECEIVED FILES">
        <div class="qv-row">{s.downloadDir}</div>
        {s.downloadLocation.fallback ? <div class="qv-warn">The chosen folder is no longer available, so files are going to the default folder.</div> : null}
        <Button onClick={() => act.run(() => actions.chooseDownloadDir())}>Choose folder</Button>
        <Button kind="ghost" onClick={() => act.run(() => actions.resetDownloadDir())}>
          Use default
        </Button>
      </Section>
      <Section title="TRANSFER CACHE">
        <div>Temporary clipboard and share files</div>
        {usage ? <div class="qv-muted">{`${plural(usage.stagedFiles, 'file')} · ${formatSize(usage.stagedBytes)}`}</div> : null}
        <Button
          kind="ghost"
          onClick={() =>
            act.run(async () => {
              const n = Number(await actions.clearStagedCache()) || 0;
              setFreed(n > 0 ? `Freed ${formatSize(n)}` : 'Nothing to clear');
            })
          }
        >
          Clear cache
        </Button>
        {freed ? <div class="qv-muted">{freed}</div> : null}
        <div class="qv-muted">Clearing the cache never deletes received files.</div>
      </Section>
      <Section title="TRANSFER HISTORY">
        <div>{plural(t.history.length, 'record')}</div>
        <Button
          kind="danger"
          onClick={async () => {
            if (await confirm('Clear transfer history?', 'Every record on this device goes. Received files stay on disk.', 'Clear')) await act.run(() => actions.clearTransferHistory());
          }}
        >
          Clear transfer history
        </Button>
      </Section>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function Permissions() {
  const [rows, setRows] = useState<{ key: string; status: string }[]>([]);
  useEffect(() => {
    actions.permissionRows().then(setRows, () => setRows([]));
  }, []);
  return (
    <Screen title="Permissions" back testid="permissions">
      <div>Quorvane asks only for what it needs to move bits between your devices. You can change any of these in the system Settings app.</div>
      {rows.map((r) => (
        <NavRow label={r.key} detail={r.status === 'denied' ? 'OFF IN SETTINGS' : r.status} onClick={() => void actions.resolvePermission(r.key).catch(() => {})} />
      ))}
    </Screen>
  );
}

export function DevicesList() {
  const devices = useStore(S.devices).filter((d) => d.kind === 'own');
  return (
    <Screen title="Devices" back testid="settings-devices">
      {devices.map((d) => (
        <NavRow label={d.name} detail={d.status} to="/devices/detail" params={{ key: d.key }} />
      ))}
      <NavRow label="Add a device to your account" to="/devices/pair" />
    </Screen>
  );
}

export function RecoveryPhrase() {
  const s = useStore(S.settings);
  const [words, setWords] = useState<string[] | null>(null);
  const [refusal, setRefusal] = useState(false);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  return (
    <Screen title="Recovery phrase" back testid="recovery-phrase">
      <div>Write these 12 words down and keep them somewhere safe. They are the only way to recover your account. This device can show them again; a device that never held them cannot.</div>
      {words ? (
        <ol class="qv-words">
          {words.map((w) => (
            <li>{w}</li>
          ))}
        </ol>
      ) : null}
      <Button onClick={() => (words ? setWords(null) : act.run(async () => setWords(await actions.revealRecoveryPhrase())))}>{words ? 'Hide phrase' : 'Reveal phrase'}</Button>
      {words ? (
        <Button kind="ghost" onClick={() => (s.clipboardSync ? setRefusal(true) : act.run(() => actions.copySecret(words.join(' '))))}>
          Copy to clipboard
        </Button>
      ) : null}
      {refusal ? (
        <div class="qv-card">
          <div class="qv-kicker">Turn off clipboard sharing first</div>
          <div>Clipboard sharing would copy your recovery phrase to your other devices and into clipboard history. Write the words down instead, or turn sharing off.</div>
        </div>
      ) : null}
      <Button kind="ghost" onClick={() => act.run(() => actions.confirmPhraseWrittenDown())}>
        I have saved my recovery phrase
      </Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function Feedback() {
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  return (
    <Screen title="Report a problem" back testid="feedback">
      <Button onClick={() => act.run(async () => actions.copyText(String(await actions.debugSnapshot())))}>Copy a snapshot of this app</Button>
      <Button kind="ghost" onClick={() => act.run(() => actions.openExternal('mailto:support@quorvane.app'))}>
        Write to support
      </Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function Guides() {
  const flags = useStore(S.uiFlags);
  return (
    <Screen title="Guides" back testid="guides">
      <Toggle label="Turn off all guides" on={Boolean(flags['guides.off'])} onChange={(on) => actions.setUiFlag('guides.off', on)} />
    </Screen>
  );
}

export function DeleteAccount() {
  const account = useStore(S.account);
  const [code, setCode] = useState('');
  const [sent, setSent] = useState(false);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  return (
    <Screen title="Delete account" back testid="delete-account">
      <Button onClick={() => act.run(async () => (await actions.requestDeleteAccountOtp(account.primary || account.email), setSent(true)))}>Send a code to my e-mail</Button>
      {sent ? <input class="qv-input" placeholder="Code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} /> : null}
      {sent ? (
        <Button
          kind="danger"
          onClick={() =>
            act.run(async () => {
              const receipt = await actions.deleteAccount(code.trim());
              S.accountFate.set({ kind: 'deleted-here', receipt });
            })
          }
        >
          Delete account
        </Button>
      ) : null}
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function Oss() {
  return (
    <Screen title="Open source licenses" back testid="oss">
      <ul class="qv-list">
        {['Preact (MIT)', 'esbuild (MIT)', 'Chakra Petch (SIL Open Font License 1.1)', 'Space Mono (SIL Open Font License 1.1)'].map((p) => (
          <li>{p}</li>
        ))}
      </ul>
      <div class="qv-muted">With thanks to their authors.</div>
    </Screen>
  );
}
