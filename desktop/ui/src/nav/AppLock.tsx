// The app lock: with a PIN set the app starts locked, and locks again after
// the auto-lock time idle or away (60 s away when that time is 0).
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore, Button } from '../screens/kit';
import * as S from '../state/stores';
import { actions } from '../actions';
import { timings } from '../state/timings';

export function lockFailureText(err: any): { text: string; waitS: number } {
  const msg = String(err?.message ?? err ?? '');
  if (/app-pin-locked:/.test(msg)) {
    const m = /retry in (\d+)\s*s/.exec(msg);
    const n = m ? Number(m[1]) : timings.pinLockoutDefaultS;
    return { text: `Too many attempts. Try again in ${n}s.`, waitS: n };
  }
  if (/app-pin-not-set:/.test(msg)) return { text: 'No PIN is set on this device.', waitS: 0 };
  return { text: 'Could not check that PIN.', waitS: 0 };
}

export const lockState = { unlockedAt: 0 };

export function AppLock({ children }: { children: ComponentChildren }) {
  const settings = useStore(S.settings);
  const pinSet = settings.appPinSet;
  const [locked, setLocked] = useState<boolean | null>(null);
  const [pin, setPin] = useState('');
  const [msg, setMsg] = useState('');
  const [busy, setBusy] = useState(false);
  const [blockedUntil, setBlockedUntil] = useState(0);
  const lastInput = useRef(Date.now());
  const awayAt = useRef(0);

  useEffect(() => {
    if (pinSet === null) return;
    setLocked((prev) => (prev === null ? pinSet : pinSet ? prev : false));
  }, [pinSet]);

  const limitMs = () => {
    const m = S.settings.get().autoLockMinutes;
    return m === null || m === undefined ? null : m === 0 ? timings.lockLeaveMs : m * 60_000;
  };

  useEffect(() => {
    const touch = () => {
      lastInput.current = Date.now();
    };
    const events = ['pointerdown', 'keydown', 'wheel', 'touchstart'];
    for (const e of events) window.addEventListener(e, touch, { passive: true });
    const away = () => {
      awayAt.current = awayAt.current || Date.now();
    };
    const back = () => {
      const limit = limitMs();
      if (S.settings.get().appPinSet && limit !== null && awayAt.current && Date.now() - awayAt.current >= limit) setLocked(true);
      awayAt.current = 0;
      touch();
    };
    window.addEventListener('blur', away);
    document.addEventListener('visibilitychange', () => (document.visibilityState === 'visible' ? back() : away()));
    window.addEventListener('focus', back);
    const tick = setInterval(() => {
      const limit = limitMs();
      const idle = Date.now() - lastInput.current;
      const m = S.settings.get().autoLockMinutes;
      if (S.settings.get().appPinSet && limit !== null && m !== 0 && idle >= limit) setLocked(true);
    }, timings.lockCheckMs);
    return () => {
      for (const e of events) window.removeEventListener(e, touch);
      clearInterval(tick);
    };
  }, []);

  if (locked === null)
    return (
      <div class="qv-center" data-testid="starting">
        STARTING…
      </div>
    );
  if (!locked) return <>{children}</>;
  const unlock = async () => {
    if (Date.now() < blockedUntil) return;
    setBusy(true);
    try {
      const ok = await actions.verifyAppPin(pin);
      if (ok) {
        lockState.unlockedAt = Date.now();
        lastInput.current = Date.now();
        setLocked(false);
        setMsg('');
      } else {
        setMsg('Wrong PIN.');
      }
      setPin('');
    } catch (err) {
      const f = lockFailureText(err);
      setMsg(f.text);
      if (f.waitS) setBlockedUntil(Date.now() + f.waitS * 1000);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="qv-center qv-lock" data-testid="app-lock">
      <div class="qv-title">App locked</div>
      <div>Enter your PIN</div>
      <div class="qv-muted">Quorvane is locked on this device. Transfers already running keep going.</div>
      <input
        class="qv-input"
        type="password"
        aria-label="App PIN"
        placeholder="App PIN"
        value={pin}
        onInput={(e) => setPin((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => e.key === 'Enter' && void unlock()}
      />
      <Button disabled={busy || Date.now() < blockedUntil} onClick={unlock}>
        {busy ? 'Checking…' : 'Unlock'}
      </Button>
      {msg ? <div class="qv-error" data-testid="lock-message">{msg}</div> : null}
      <div class="qv-foot">PIN CHECKED ON THIS DEVICE · NEVER SENT ANYWHERE</div>
    </div>
  );
}
