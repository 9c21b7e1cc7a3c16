import { useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useAction, NavRow, useFeature, Unavailable } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';

export function Welcome() {
  const account = useStore(S.account);
  const accounts = useFeature('account');
  const signOut = useAction(() => actions.signOut());
  const started = account.unfinished?.email ? `You started creating an account with ${account.unfinished.email}.` : 'You started creating an account.';
  return (
    <Screen title="quorvane" testid="welcome">
      <div>Move files and clipboard contents between your computers and phones.</div>
      {account.unfinished ? (
        <div class="qv-card" data-testid="unfinished">
          {`${started} Finish it, or sign out to start over.`}
          <Button kind="ghost" testid="unfinished-sign-out" onClick={() => signOut.run()}>
            Sign out
          </Button>
          <ErrorLine error={signOut.error} />
        </div>
      ) : null}
      {accounts ? (
        <>
          <Button testid="create-account" onClick={() => nav.push('/auth/signin')}>
            Create an account
          </Button>
          <Button kind="ghost" testid="have-account" onClick={() => nav.push('/auth/existing')}>
            I already have an account
          </Button>
        </>
      ) : (
        <div class="qv-card" data-testid="no-accounts">
          Accounts aren't available in this version of the app. You can still pair with devices nearby and send to them.
        </div>
      )}
      <Button kind="ghost" testid="guest" onClick={() => void actions.chooseGuestMode().then(() => nav.reset())}>
        Continue without an account
      </Button>
    </Screen>
  );
}

export function Existing() {
  const recover = useFeature('recover');
  const reset = useFeature('reset');
  return (
    <Screen title="I already have an account" back testid="existing">
      {recover ? <NavRow label="Recover with my recovery phrase" to="/auth/recover" /> : null}
      {reset ? <NavRow label="Reset my account" to="/auth/reset" /> : null}
      {recover || reset ? null : <Unavailable />}
      <NavRow label="Link from a signed-in device" to="/devices/pair" params={{ joining: true }} />
    </Screen>
  );
}

export function SignIn() {
  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  if (!useFeature('account'))
    return (
      <Screen title="Create your account" back testid="signin">
        <Unavailable />
      </Screen>
    );
  return (
    <Screen title="Create your account" back testid="signin">
      <input class="qv-input" placeholder="Your name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      <input class="qv-input" placeholder="E-mail" value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
      <Button
        disabled={act.busy}
        onClick={() =>
          act.run(async () => {
            await actions.createAccount(name);
            if (email.trim()) {
              await actions.claimEmail(email);
              nav.push('/auth/verify', { email: email.trim() });
            } else nav.reset();
          })
        }
      >
        Continue
      </Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function Verify({ params }: { params: Record<string, unknown> }) {
  const [code, setCode] = useState('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const email = String(params.email ?? '');
  return (
    <Screen title="Check your e-mail" back testid="verify">
      <div>{`Enter the code we sent to ${email}.`}</div>
      <input class="qv-input" placeholder="Code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
      <Button onClick={() => act.run(async () => (await actions.verifyOtp(email, code), nav.reset()))}>Verify</Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function AuthPermissions() {
  return (
    <Screen title="Permissions" back testid="auth-permissions">
      <div>Quorvane asks only for what it needs to move bits between your devices.</div>
      <Button onClick={() => nav.reset()}>Continue</Button>
    </Screen>
  );
}

export function Recover() {
  const account = useStore(S.account);
  const [handle, setHandle] = useState('');
  const [code, setCode] = useState('');
  const [phrase, setPhrase] = useState('');
  const [msg, setMsg] = useState('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const words = phrase.trim().split(/\s+/).filter(Boolean);
  const on = useFeature('recover');
  if (account.hasAccount || account.unfinished)
    return (
      <Screen title="This device already has an account" back testid="recover">
        <Button onClick={() => act.run(() => actions.discardUnclaimedAccount())}>Start over on this device</Button>
        <ErrorLine error={act.error} />
      </Screen>
    );
  if (!on)
    return (
      <Screen title="Recover your account" back testid="recover">
        <Unavailable />
      </Screen>
    );
  return (
    <Screen title="Recover your account" back testid="recover">
      <input class="qv-input" placeholder="E-mail or username" value={handle} onInput={(e) => setHandle((e.target as HTMLInputElement).value)} />
      <Button kind="ghost" onClick={() => act.run(() => actions.requestRecoveryOtp(handle.trim()))}>
        Send me a code
      </Button>
      <input class="qv-input" placeholder="Code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
      <textarea class="qv-input" placeholder="Your 12 words" value={phrase} onInput={(e) => setPhrase((e.target as HTMLTextAreaElement).value)} />
      <Button
        onClick={() => {
          if (words.length !== 12) return setMsg(`Enter all 12 words (you have ${words.length}).`);
          if (!words.every((w) => /^[a-z]+$/.test(w))) return setMsg('Recovery words are lowercase letters only — check for typos.');
          setMsg('');
          return act.run(async () => (await actions.recoverAccount(handle.trim(), code.trim(), words), nav.reset()));
        }}
      >
        Recover
      </Button>
      {msg ? <div class="qv-error">{msg}</div> : null}
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function Reset() {
  const [handle, setHandle] = useState('');
  const [code, setCode] = useState('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  if (!useFeature('reset'))
    return (
      <Screen title="Reset your account" back testid="reset">
        <Unavailable />
      </Screen>
    );
  return (
    <Screen title="Reset your account" back testid="reset">
      <input class="qv-input" placeholder="E-mail or username" value={handle} onInput={(e) => setHandle((e.target as HTMLInputElement).value)} />
      <Button kind="ghost" onClick={() => act.run(() => actions.requestResetCode(handle.trim()))}>
        Send me a code
      </Button>
      <input class="qv-input" placeholder="Code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
      <Button kind="danger" onClick={() => act.run(async () => (await actions.resetAccount(handle.trim(), code.trim()), nav.reset()))}>
        Reset account
      </Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}
