// The account: creating, emails, device revocation, signing out and deletion.
import { call } from '../journal';
import { presentError } from '../errors';
import { KEYS, setLocal } from '../state/local';
import * as R from '../state/refresh';
import * as S from '../state/stores';
import { guestStart, hooks, postAccountStart, registration, resetLocalState } from '../state/boot';
import { ActionError, serverFailure } from './errors';
import { osName, server, sp } from './common';

// Counted so that a sign-out can tell that the user chose to go on as a guest
// while it was out.
let guestChoices = 0;

async function signOut(): Promise<void> {
  const choices = guestChoices;
  try {
    await call('wipe_account', {});
  } catch (err: any) {
    if (err?.code !== 'NoAccount') throw err;
  }
  await resetLocalState(false, guestChoices !== choices);
}
hooks.signOut = signOut;

export const accountActions = {
  claimUsername: async (handle: string) => {
    await sp();
    await server(() => call('claim_username', { handle }));
    await R.refreshAccount();
  },
  resolveUser: async (handle: string) => {
    await sp();
    return call<string>('resolve_user', { handle }).catch((err) => {
      if (/handle not verified:/.test(String(err?.message))) throw new ActionError('not found', { cause: err });
      throw serverFailure(err);
    });
  },
  resolveHandle: async (email: string) => {
    await sp();
    return call<string>('resolve_handle', { email }).catch((err) => {
      if (/handle not verified:/.test(String(err?.message))) throw new ActionError('not found', { cause: err });
      throw serverFailure(err);
    });
  },
  async revokeDevice(deviceId: string) {
    await sp();
    try {
      await call('revoke_device_on_server', { deviceId });
    } catch (err) {
      const p = presentError(err);
      const listed = (S.serverRoster.get() ?? []).some((d) => d.deviceId === deviceId);
      if (!(p.code === 'E-5C03' && !listed)) throw serverFailure(err);
    }
    await call('remove_device', { deviceId }).catch((err) => {
      if (err?.code !== 'UnknownDevice') throw err;
    });
    await Promise.all([R.refreshRoster(), R.refreshServerRoster(), R.refreshUnified()]);
  },
  unpairDevice: async (deviceId: string) => {
    await call('unpair_device', { deviceId });
    await Promise.all([R.refreshUnified(), R.refreshRoster()]);
  },
  async chooseGuestMode(): Promise<void> {
    ++guestChoices;
    setLocal(KEYS.guestMode, '1');
    S.account.update((a) => ({ ...a, mode: 'guest' }));
    void guestStart();
  },
  async createAccount(name: string) {
    const had = await call<boolean>('has_account', {}).catch(() => false);
    if (!had) await call('create_account', { displayName: name.trim() || (await osName()) || 'Desktop' });
    registration.kick();
    await R.refreshAccount();
    if (!had) await postAccountStart();
  },
  async claimEmail(email: string) {
    await sp();
    await server(() => call('request_handle_otp', { email: email.trim() }));
    if (!S.account.get().hasAccount) await R.refreshAccount();
  },
  async verifyOtp(email: string, code: string) {
    await sp();
    const wasNew = !S.account.get().hasAccount;
    if (wasNew && !R.connection.connected) await server(() => call('register_with_server', {}));
    await server(() => call('verify_handle_otp', { email: email.trim(), code: code.trim() }));
    registration.kick();
    await R.refreshAccount();
    if (wasNew) await postAccountStart();
  },
  setPrimary: async (email: string, code: string) => {
    await sp();
    await server(() => call('set_primary_handle', { email, code }));
    await R.refreshAccount();
  },
  requestChangePrimaryOtp: async (email: string) => {
    await sp();
    await server(() => call('request_change_primary_otp', { email }));
  },
  requestRemoveOtp: async (email: string) => {
    await sp();
    await server(() => call('request_remove_handle_otp', { email }));
  },
  removeEmail: async (email: string, code: string) => {
    await sp();
    await server(() => call('remove_handle', { email, code }));
    await R.refreshAccount();
  },
  signOut,
  async discardUnclaimedAccount() {
    await call('discard_unclaimed_account', {});
    await resetLocalState(true);
  },
  async signOutEverywhere() {
    const r: any = await call('sign_out_everywhere', {});
    await resetLocalState();
    return { revoked: r?.revoked ?? [], notRevoked: r?.not_revoked ?? [], detail: r?.detail ?? '' };
  },
  requestDeleteAccountOtp: (email: string) => server(() => call('request_delete_account_otp', { email })),
  async deleteAccount(code: string) {
    const r: any = await server(() => call('delete_account', { code }));
    await resetLocalState();
    return { receiptId: r?.receipt_id ?? '', deletedAt: r?.deleted_at ?? 0, tablesPurged: r?.tables_purged ?? [] };
  },
};
