// Features the running program may lack. A command the program does not have
// answers as an unknown one; the page notes the name the first time and turns
// off every feature that needs it, so its controls go away instead of failing.
import { store } from '../store';

export const lacking = store<Readonly<Record<string, true>>>({});

export function noteLacking(cmd: string): void {
  if (!lacking.get()[cmd]) lacking.update((l) => ({ ...l, [cmd]: true }));
}

// Each feature with the commands it needs. The read-only ones are probed at
// start, so a program without them shows no entry to the feature at all.
export const FEATURES = {
  account: ['account_state', 'create_account'],
  recover: ['account_state', 'request_recovery_otp', 'recover_account'],
  reset: ['account_state', 'request_reset_code', 'reset_account'],
  text: ['stage_text'],
  shareLink: ['share_list', 'share_create'],
} as const;

export type Feature = keyof typeof FEATURES;

export const PROBED_COMMANDS = ['account_state', 'share_list'] as const;

export function featureOn(l: Readonly<Record<string, true>>, feature: Feature): boolean {
  return !FEATURES[feature].some((cmd) => l[cmd]);
}

export const UNAVAILABLE_NOTE = "This isn't available in this version of the app.";
