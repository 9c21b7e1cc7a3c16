import { useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useAction } from '../kit';
import * as S from '../../state/stores';
import { actions } from '../../actions';
import { usernameProblem } from '../auth/usernames';
import { SignOutRows } from '../settings/Settings';
import { AvatarPicker } from './Avatar';

export function Profile() {
  const a = useStore(S.account);
  const [name, setName] = useState(a.displayName);
  const [user, setUser] = useState('');
  const [userMsg, setUserMsg] = useState('');
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [pending, setPending] = useState('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  return (
    <Screen title="Profile" back testid="profile">
      {a.hasAccount ? (
        <AvatarPicker
          value={a.avatar}
          name={a.displayName}
          title="Change your avatar"
          onPreset={(id) => actions.setUserAvatarPreset(id)}
          onPhoto={() => actions.setUserAvatarPhoto()}
          onClear={() => actions.clearUserAvatar()}
        />
      ) : null}
      <input class="qv-input" placeholder="Display name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      <Button disabled={!name.trim()} onClick={() => act.run(() => actions.setDisplayName(name.trim()))}>
        Save name
      </Button>
      {a.hasAccount ? (
        <>
          <div class="qv-kicker">USERNAME</div>
          {a.handle ? (
            <div>{a.handle}</div>
          ) : (
            <>
              <input class="qv-input" placeholder="pick a username" value={user} onInput={(e) => setUser((e.target as HTMLInputElement).value)} />
              <Button
                onClick={() => {
                  const p = usernameProblem(user);
                  setUserMsg(p ?? '');
                  if (!p) return act.run(() => actions.claimUsername(user.trim().toLowerCase()));
                  return undefined;
                }}
              >
                Claim username
              </Button>
              {userMsg ? <div class="qv-error" data-testid="username-problem">{userMsg}</div> : null}
            </>
          )}
          <div class="qv-kicker">E-MAIL</div>
          {a.emails.map((e) => (
            <div class="qv-row">
              <span class="qv-row-label">{e}</span>
              {e === a.primary ? <span class="qv-chip">PRIMARY</span> : null}
            </div>
          ))}
          {a.emails.length === 1 ? <div class="qv-muted">This is the only verified email on your account. Add and verify another one before removing it.</div> : null}
          <input class="qv-input" placeholder="Add an e-mail" value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
          <Button kind="ghost" onClick={() => act.run(async () => (await actions.claimEmail(email), setPending(email.trim())))}>
            Add
          </Button>
          {pending ? (
            <>
              <input class="qv-input" placeholder="Code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
              <Button onClick={() => act.run(async () => (await actions.verifyOtp(pending, code), setPending('')))}>Verify</Button>
            </>
          ) : null}
          <SignOutRows />
        </>
      ) : null}
      <ErrorLine error={act.error} />
    </Screen>
  );
}
