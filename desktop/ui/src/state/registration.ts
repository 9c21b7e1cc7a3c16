// Keeps the device registered with the account server and its heartbeat on.
// Generations make a stale attempt harmless: it never marks the page connected.
import { call } from '../journal';
import { timings } from './timings';
import { connection, refreshAccount, refreshGroups } from './refresh';

export interface RegistrationDriver {
  kick(): void;
  cancel(): void;
  generation(): number;
}

export function createRegistrationDriver(): RegistrationDriver {
  let gen = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let attempts = 0;

  const clear = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  async function attempt(mine: number): Promise<void> {
    if (connection.connected || mine !== gen) return;
    try {
      const has = await call<boolean>('has_account', {});
      if (mine !== gen) return;
      if (!has) return;
      await call('register_with_server', {});
      if (mine !== gen) return;
      await call('start_presence_heartbeat', {});
      if (mine !== gen) return;
      connection.connected = true;
      attempts = 0;
      void refreshAccount();
      void refreshGroups(true);
    } catch (err) {
      if (mine !== gen) return;
      attempts += 1;
      if (attempts === 1 || attempts % 5 === 1)
        console.warn(`[quorvane] auto-register/heartbeat failed (attempt ${attempts}); retrying in ${timings.registrationRetryMs}ms`, err);
      timer = setTimeout(() => {
        timer = undefined;
        void attempt(mine);
      }, timings.registrationRetryMs);
    }
  }

  return {
    kick() {
      gen += 1;
      clear();
      attempts = 0;
      void attempt(gen);
    },
    cancel() {
      gen += 1;
      clear();
    },
    generation: () => gen,
  };
}
