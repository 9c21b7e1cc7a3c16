// Every timer of the page in one place, so tests can shorten or step them.
export const timings = {
  registrationRetryMs: 20_000,
  serverLinkPollMs: 5_000,
  clipboardStatusMs: 8_000,
  friendsConvergeMs: 60_000,
  mailboxEdgeMs: 30_000,
  wakeTickMs: 10_000,
  wakeGapMs: 120_000,
  lockCheckMs: 15_000,
  lockLeaveMs: 60_000,
  pinLockoutDefaultS: 60,
  toastMs: 2_000,
  progressStartingMs: 30_000,
  pairingCountdownS: 3,
};

export type Timings = typeof timings;

export function setTimings(changes: Partial<Timings>): void {
  Object.assign(timings, changes);
}
