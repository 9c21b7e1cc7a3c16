// Recovering or resetting an account from its phrase or a code.
import { call } from '../journal';
import * as R from '../state/refresh';
import { postAccountStart, resetLocalState } from '../state/boot';
import { ActionError, serverFailure } from './errors';
import { osName, server, sp } from './common';

export const recoveryActions = {
  recoveryPhraseStatus: () => call<{ exists: boolean; confirmed: boolean }>('recovery_phrase_status', {}),
  async revealRecoveryPhrase(): Promise<string[]> {
    await sp();
    return String((await call('reveal_recovery_phrase', {})) ?? '').split(/\s+/).filter(Boolean);
  },
  confirmPhraseWrittenDown: () => call('confirm_recovery_phrase', {}),
  requestRecoveryOtp: async (handle: string) => {
    await sp();
    await server(() => call('request_recovery_otp', { handle }));
  },
  async recoverAccount(handle: string, code: string, words: string[]) {
    await sp();
    try {
      await call('recover_account', { handle, otpCode: code, phrase: words.join(' '), deviceName: (await osName()) || 'Desktop', deviceType: 'desktop' });
    } catch (err: any) {
      if (err?.code === 'VerificationFailed') {
        await resetLocalState(true);
        throw new ActionError('We could not recover with those details.', { cause: err });
      }
      throw serverFailure(err);
    }
    await postAccountStart();
    await R.refreshAccount();
  },
  requestResetCode: async (handle: string) => {
    await sp();
    await server(() => call('request_reset_code', { handle }));
  },
  async resetAccount(handle: string, code: string) {
    await sp();
    await server(async () => call('reset_account', { handle, code, deviceName: (await osName()) || 'Desktop', deviceType: 'desktop' }));
    await postAccountStart();
    await R.refreshAccount();
  },
};
