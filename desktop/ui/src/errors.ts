// Turning a command error into what a screen shows: a note, an optional code and
// an optional remedy. The matching texts are the core's own error texts.
import { isKindCode, isServerCode, lookupCode } from './catalogue';
import { isUnsupportedCommand } from './bridge';
import { UNAVAILABLE_NOTE } from './state/features';

export type ErrorKind = string;
export type ErrorAction = 'retry' | 'wifi' | 'bluetooth' | 'data' | 'none';
type Mode = 'prefix' | 'suffix' | 'anywhere';

interface Row {
  text: string;
  kind: ErrorKind;
  message: string;
  mode: Mode;
}

const actions: Record<string, ErrorAction> = {
  'rate-limited': 'retry',
  'otp-expired': 'retry',
  'otp-bad-code': 'retry',
  'peer-unreachable': 'retry',
  'peer-offline': 'retry',
  'no-local-path': 'wifi',
  'no-radio-available': 'wifi',
  'bluetooth-stuck': 'bluetooth',
  'transfer-timeout': 'retry',
  'capacity-limited': 'retry',
  'session-replay': 'retry',
  'source-file-changed': 'retry',
  'verification-failed': 'retry',
  'connection-lost': 'retry',
  'internet-path-silent': 'data',
  'no-server': 'data',
  'no-server-link': 'data',
  network: 'data',
  'pairing-busy': 'retry',
  'enroll-no-offer': 'retry',
  'port-busy': 'retry',
  'core-internal': 'retry',
  unknown: 'retry',
};

export function actionOf(kind: ErrorKind): ErrorAction {
  return actions[kind] ?? 'none';
}

// A catalogue row's note and hint as one line.
function catalogueLine(code: string): string {
  const { note, hint } = lookupCode(code);
  return `${note} ${hint}`;
}

const R = (text: string, kind: ErrorKind, mode: Mode, message: string): Row => ({ text, kind, mode, message });

// First matching row wins, so the narrower texts come before the wider ones.
export const classificationRows: readonly Row[] = [
  R('file verification failed:', 'verification-failed', 'prefix', "The file didn't come through intact. It needs to be sent again."),
  R('no radio available:', 'no-radio-available', 'prefix', 'This device has no radio switched on, so there is nothing to reach anyone with. Turn on Wi-Fi or Bluetooth, then try again.'),
  R('is not reachable right now: no route was even tried', 'no-local-path', 'anywhere', 'Nothing on this device could reach them. Check Wi-Fi is on — a direct Wi-Fi link needs the radio, not internet — then retry.'),
  R('is not reachable right now', 'peer-unreachable', 'anywhere', "They can't be reached right now — their device may be off or on another network. Retry, or send via the mailbox."),
  // The relay's word mid-transfer that the other program is gone: its catalogue line.
  R('signal: peer offline', 'peer-offline', 'anywhere', catalogueLine('E-2602')),
  R('rate limited:', 'rate-limited', 'anywhere', 'Too many attempts. Wait a bit and try again.'),
  R('too many attempts', 'rate-limited', 'anywhere', 'Too many attempts. Wait a bit and try again.'),
  R('otp expired:', 'otp-expired', 'anywhere', 'That code has expired. Ask for a new one.'),
  R('code expired', 'otp-expired', 'anywhere', 'That code has expired. Ask for a new one.'),
  R('otp bad code:', 'otp-bad-code', 'anywhere', 'That code is incorrect. Check it and try again.'),
  R('otp required', 'otp-required', 'anywhere', 'Enter the code we e-mailed you to continue.'),
  R('handle not verified:', 'handle-not-found', 'prefix', 'No one with that username was found.'),
  R('handle not found', 'handle-not-found', 'anywhere', 'No one with that username was found.'),
  R('unknown account:', 'handle-not-found', 'prefix', 'No one with that username was found.'),
  R('mailbox quota:', 'mailbox-quota', 'prefix', 'The mailbox is full right now. Try a smaller file or wait until earlier ones are collected.'),
  R('offer quota exceeded:', 'mailbox-quota', 'prefix', 'Too many transfers are waiting for an answer. Wait until some are answered.'),
  R('mailbox item expired:', 'mailbox-expired', 'prefix', 'This file has expired and is no longer available.'),
  R('mailbox item not found:', 'mailbox-expired', 'prefix', 'This file is no longer available.'),
  R('mailbox item not ready:', 'mailbox-expired', 'prefix', 'This file is still being uploaded. Try again in a moment.'),
  R('mailbox item claimed by another device', 'mailbox-claimed', 'prefix', 'Another of your devices already downloaded this.'),
  R('no server url', 'no-server', 'anywhere', "This device isn't connected to the service yet. Check your connection, then try again."),
  R('server transport error:', 'no-server', 'prefix', "Can't reach the service right now. Check Wi-Fi or mobile data, then try again."),
  R('server link down', 'no-server-link', 'anywhere', "The live connection to the service is down. It reconnects by itself; try again in a moment."),
  R('not connected to the server', 'no-server-link', 'anywhere', "The live connection to the service is down. It reconnects by itself; try again in a moment."),
  R('device revoked', 'device-revoked', 'anywhere', 'This device was signed out of the account.'),
  R('unknown device', 'device-unregistered', 'suffix', 'Still setting this device up. Try again in a moment.'),
  R('device not registered', 'device-unregistered', 'anywhere', 'Still setting this device up. Try again in a moment.'),
  R('device limit', 'device-limit', 'anywhere', 'This account has reached its device limit. Remove a device, then try again.'),
  R('device field too long:', 'device-limit', 'prefix', 'That name is too long. Choose a shorter one.'),
  R('username taken:', 'username-taken', 'prefix', 'That username is taken. Try another.'),
  R('username invalid:', 'username-invalid', 'prefix', 'Usernames use letters, digits and underscores only.'),
  R('no primary email', 'no-primary-email', 'anywhere', 'Add an e-mail address to your account first.'),
  R('last verified email', 'last-verified-email', 'anywhere', "You can't remove your only verified e-mail address."),
  R('friend_request_limit', 'friend-request-limit', 'anywhere', "You've sent too many friend requests. Try again later."),
  R('friend request limit', 'friend-request-limit', 'anywhere', "You've sent too many friend requests. Try again later."),
  R('account_deleted', 'account-deleted', 'anywhere', 'This account was deleted and cannot be used again. Create a new one to keep going.'),
  R('account deleted', 'account-deleted', 'anywhere', 'This account was deleted and cannot be used again. Create a new one to keep going.'),
  R('account_suspended', 'account-suspended', 'anywhere', 'This account is suspended.'),
  R('account suspended', 'account-suspended', 'anywhere', 'This account is suspended.'),
  R('capacity_limited', 'capacity-limited', 'anywhere', 'The service is busy right now. Try again in a few minutes.'),
  R('capacity limited', 'capacity-limited', 'anywhere', 'The service is busy right now. Try again in a few minutes.'),
  R('sync field too large', 'sync-field-limit', 'anywhere', 'That is too much to keep in sync. Make it shorter.'),
  R('sync field not sealed', 'sync-field-not-sealed', 'anywhere', "This setting couldn't be protected, so it wasn't saved."),
  R('not the group owner', 'not-group-owner', 'anywhere', 'Only the group owner can do that.'),
  R('group_limit', 'group-limit', 'anywhere', "You've reached the group limit."),
  R('group limit', 'group-limit', 'anywhere', "You've reached the group limit."),
  R('replay', 'session-replay', 'anywhere', 'That request was already used. Try again.'),
  R('session cancelled', 'session-cancelled', 'anywhere', 'The transfer was cancelled.'),
  R('cancelled', 'session-cancelled', 'suffix', 'The transfer was cancelled.'),
  R('no consent to send over the internet', 'internet-refused', 'prefix', "This wasn't sent over the internet."),
  R('source file changed during transfer', 'source-file-changed', 'prefix', 'The file changed while it was being sent. Send it again.'),
  R('the sender could not finish the transfer', 'sender-failed', 'prefix', "The sender couldn't finish sending this. It needs to be sent again."),
  R('sender-failed', 'sender-failed', 'prefix', "The sender couldn't finish sending this. It needs to be sent again."),
  R('verification failed:', 'verification-failed', 'prefix', "A security check didn't pass. Try again."),
  R('not in this friend\'s device acl', 'friend-acl-refused', 'anywhere', "This friend hasn't allowed transfers from this device."),
  R('friend acl', 'friend-acl-refused', 'anywhere', "This friend hasn't allowed transfers from this device."),
  R('nearby session gone', 'nearby-session-gone', 'anywhere', 'The nearby device is no longer there.'),
  R('unknown session', 'nearby-session-gone', 'anywhere', 'That transfer has already ended.'),
  R('send not kept for retry', 'send-not-retained', 'prefix', 'This transfer can no longer be retried. Choose the files and send them again.'),
  R('control link lost', 'connection-lost', 'anywhere', 'The connection was lost. Retry to continue from where it stopped.'),
  R('connection lost', 'connection-lost', 'anywhere', 'The connection was lost. Retry to continue from where it stopped.'),
  R('link lost', 'connection-lost', 'anywhere', 'The connection was lost. Retry to continue from where it stopped.'),
  R('internet path silent', 'internet-path-silent', 'anywhere', 'The internet connection stopped answering. Check it, then retry.'),
  R('stalled', 'transfer-timeout', 'suffix', 'The transfer stopped moving. Retry to continue.'),
  R('timed out', 'transfer-timeout', 'anywhere', 'The transfer took too long. Retry to continue.'),
  R('download folder not writable', 'could-not-save', 'prefix', 'This device could not save into its download folder. Choose another download folder or free up space, then try again.'),
  R('no space left on device', 'could-not-save', 'anywhere', 'This device could not save into its download folder. Choose another download folder or free up space, then try again.'),
  R('needs update', 'peer-incompatible', 'anywhere', 'The other device needs an update first.'),
  R('unsupported version', 'peer-incompatible', 'anywhere', 'The other device needs an update first.'),
  R('ceremony cancelled', 'ceremony-cancelled', 'anywhere', 'The pairing was cancelled.'),
  R('pairing already in progress', 'pairing-busy', 'anywhere', 'Another pairing is already running. Finish it first.'),
  R('sas ambiguous', 'quick-sas-ambiguous', 'anywhere', 'More than one device answered. Try again with only one nearby.'),
  R('quick share ended', 'quick-share-ended', 'anywhere', 'The quick share has ended.'),
  R('enrollment locked out', 'enroll-locked-out', 'prefix', 'Too many failed attempts. Wait a few minutes before linking again.'),
  R('enrollment sas mismatch', 'enroll-mismatch', 'anywhere', "The codes didn't match, so the devices were not linked."),
  R('enrollment code invalid', 'enroll-code-invalid', 'anywhere', "That link code isn't valid. Check it and try again."),
  R('no enrollment offer matches that code', 'enroll-no-offer', 'prefix', 'No device showing that code was heard on this network yet. Check the six digits, keep both devices on the same Wi-Fi, and try again.'),
  R('address already in use', 'port-busy', 'anywhere', 'Another program is using the port this app needs. Close it, then try again.'),
  R('bluetooth advertiser stuck', 'bluetooth-stuck', 'anywhere', "Bluetooth is on but this device can't get on the air. Turn Bluetooth off and on again."),
  R('no account provisioned', 'no-account', 'prefix', 'There is no account on this device yet.'),
  R('no account', 'no-account', 'prefix', 'There is no account on this device yet.'),
  R('account already exists', 'account-exists', 'anywhere', 'This device already has an account.'),
  R('invite declined', 'invite-declined', 'anywhere', 'The invitation was declined.'),
  R('account is not discardable', 'account-not-discardable', 'anywhere', 'This account already holds data, so it cannot be discarded.'),
  R('internal error:', 'core-internal', 'prefix', 'Something went wrong inside the app. Try again.'),
  R('core not initialised', 'core-internal', 'prefix', 'The app is still starting. Try again in a moment.'),
  R('offline:', 'network', 'prefix', "Can't reach the internet right now. Check Wi-Fi or mobile data, then try again."),
];

const networkVariants = new Set([
  'Transport',
  'Io',
  'PeerNotReachable',
  'PeerNoApplicableRung',
  'NoLiveBleControlWire',
  'BleLinkOpenFailed',
  'ControlLinkLost',
  'DeviceOffline',
]);

const serverCodeVariants = new Set(['InvalidArgument', 'Internal', 'CertInvalid', 'Transport', 'Protocol']);

export const variantMessages: Record<string, string> = {
  NoAccount: 'No account found. Please create or enroll into an account.',
  AccountExists: 'An account already exists on this device.',
  InvalidArgument: 'The app asked for something that is not allowed.',
  UnknownDevice: 'That device is not known to this account.',
  CertInvalid: 'This device could not confirm who it was talking to.',
  VerificationFailed: 'A security check did not pass.',
  Transport: "Can't reach the internet right now. Check Wi-Fi or mobile data, then try again.",
  Protocol: 'The other side answered in a way this app does not understand.',
  Keystore: "This device's key store could not be opened.",
  Cancelled: 'Cancelled.',
  Io: 'A file could not be read or written.',
  Internal: 'Something went wrong inside the app.',
  NoRadioAvailable: 'This device has no radio switched on.',
  BluetoothAdvertiserStuck: "Bluetooth is on but this device can't get on the air.",
  TransferVerificationFailed: "The file didn't come through intact. It needs to be sent again.",
  PeerNotReachable: "They can't be reached right now.",
  PeerNoApplicableRung: 'There is no way to reach that device from here right now.',
  NoLiveBleControlWire: 'The Bluetooth link to that device is not up.',
  BleLinkOpenFailed: 'The Bluetooth link could not be opened.',
  PathDecisionTimedOut: 'Choosing how to send took too long. Try again.',
  ControlLinkLost: 'The connection was lost.',
  RelayPeerOffline: 'The other device is offline.',
  DeviceOffline: 'That device is offline.',
};

const NETWORK_MESSAGE = "Can't reach the internet right now. Check Wi-Fi or mobile data, then try again.";
const GENERIC_MESSAGE = 'Something went wrong. Please try again.';

export interface PresentedError {
  note: string;
  code?: string;
  kind: ErrorKind;
  action: ErrorAction;
  remedy?: 'choose-download-dir';
  fate?: 'deleted' | 'suspended';
}

const trailingCode = /\s\[(E-[0-9A-F]{4})\]$/;

function rowMatches(row: Row, text: string): boolean {
  switch (row.mode) {
    case 'prefix':
      return text.startsWith(row.text);
    case 'suffix':
      return text.endsWith(row.text);
    case 'anywhere':
      return text.includes(row.text);
  }
}

export function classify(message: string): Row | undefined {
  const text = message.replace(trailingCode, '').toLowerCase();
  return classificationRows.find((row) => rowMatches(row, text));
}

// "rate limited: retry in <n> s" with 1 <= n <= 3600; anything else has no wait.
export function rateLimitNote(message: string): string | undefined {
  const m = /rate limited: retry in (\d+) s/i.exec(message);
  if (!m) return undefined;
  const n = Number(m[1]);
  if (!Number.isInteger(n) || n < 1 || n > 3600) return undefined;
  if (n < 60) return `Too many attempts. Try again in ${n}s.`;
  if (n < 3600) return `Too many attempts. Try again in ${Math.ceil(n / 60)} minute(s).`;
  return 'Too many attempts. Try again in about an hour.';
}

function codeOf(err: any, message: string): string | undefined {
  const direct = err?.errorCode ?? err?.userInfo?.errorCode;
  if (typeof direct === 'string' && /^E-[0-9A-F]{4}$/.test(direct)) return direct;
  if (serverCodeVariants.has(err?.code)) {
    const m = trailingCode.exec(message);
    if (m && isServerCode(m[1])) return m[1];
  }
  return undefined;
}

// The receiver's refusal of files it has no room for says both figures: it is
// shown as the program words it.
const SPACE_REFUSAL = /^not enough space on the receiving device: [^,]+ needed, .+ free$/;
function spaceNote(message: string): string | undefined {
  const text = message.replace(trailingCode, '');
  return SPACE_REFUSAL.test(text) ? text : undefined;
}

export function presentError(err: unknown): PresentedError {
  const e = (err ?? {}) as any;
  if (typeof err === 'string') return presentError({ code: 'Internal', message: err });
  if (typeof e.message !== 'string') {
    const variant = typeof e.code === 'string' ? e.code : 'Internal';
    return { note: variantMessages[variant] ?? `Unexpected error: ${variant}`, kind: 'unknown', action: 'retry' };
  }
  const raw: string = e.message;
  if (raw.trim() === '') return { note: 'Unknown error', kind: 'unknown', action: 'retry' };
  // the program's text for a command it lacks is for developers, never shown
  if (isUnsupportedCommand(err)) return { note: UNAVAILABLE_NOTE, kind: 'unavailable', action: 'none' };
  const code = codeOf(e, raw);
  const row = classify(raw);
  const wait = row?.kind === 'rate-limited' ? rateLimitNote(raw) : undefined;
  const space = spaceNote(raw);
  let note: string;
  // A code names its cause, except a kind's own code, which is a family (E-1802
  // is every file that could not be read or saved): there the cause a
  // narrower line names goes first.
  const family = !!code && isKindCode(code);
  if (code && !family && !wait) note = lookupCode(code).note;
  else if (wait) note = wait;
  else if (space) note = space;
  else if (row) note = row.message;
  else if (code) note = lookupCode(code).note;
  else if (networkVariants.has(e.code)) note = NETWORK_MESSAGE;
  else if (typeof e.code !== 'string') note = GENERIC_MESSAGE;
  else note = Array.from(raw.replace(trailingCode, '')).slice(0, 200).join('');
  const kind = space ? 'not-enough-space' : row?.kind ?? (networkVariants.has(e.code) ? 'network' : 'unknown');
  const out: PresentedError = { note: code ? `${note} (${code})` : note, kind, action: actionOf(kind) };
  if (code) out.code = code;
  if (code === 'E-1804') out.remedy = 'choose-download-dir';
  if (code && isServerCode(code) && (kind === 'account-deleted' || kind === 'account-suspended')) {
    out.fate = kind === 'account-deleted' ? 'deleted' : 'suspended';
  }
  return out;
}

export function userMessage(err: unknown): string {
  return presentError(err).note;
}

export const remedyLabels = { 'choose-download-dir': 'Choose another download folder' } as const;

export const blockedReasons = ['wifi-off', 'bluetooth-off', 'internet-off', 'peer-away', 'peer-paused', 'radio-stuck'] as const;
export type BlockedReason = (typeof blockedReasons)[number];

export function normaliseBlockedReason(reason: unknown): BlockedReason {
  return (blockedReasons as readonly string[]).includes(reason as string) ? (reason as BlockedReason) : 'peer-paused';
}

export function normaliseBlockedSide(side: unknown): 'this-device' | 'peer' {
  return side === 'this-device' ? 'this-device' : 'peer';
}

const blockedTexts: Record<BlockedReason, { self: string; peer: string; action: ErrorAction }> = {
  'wifi-off': {
    self: 'Paused — Wi-Fi is off or not connected. Switch it on or join a network to continue.',
    peer: "Paused — waiting for {name}'s Wi-Fi.",
    action: 'wifi',
  },
  'bluetooth-off': {
    self: 'Paused — Bluetooth is off. Turn it on to continue.',
    peer: "Paused — waiting for {name}'s Bluetooth.",
    action: 'bluetooth',
  },
  'internet-off': {
    self: "Paused — you're offline. Turn on Wi-Fi or mobile data to continue.",
    peer: 'Paused — waiting for {name} to get back online.',
    action: 'data',
  },
  'peer-away': {
    self: "Paused — waiting for {name}'s connection. We'll continue when they're back.",
    peer: "Paused — waiting for {name}'s connection. We'll continue when they're back.",
    action: 'none',
  },
  'peer-paused': {
    self: "Paused — waiting for {name}. We'll continue as soon as they're ready.",
    peer: "Paused — waiting for {name}. We'll continue as soon as they're ready.",
    action: 'none',
  },
  'radio-stuck': {
    self: "Paused — Bluetooth is on but this device can't get on the air. We'll keep trying.",
    peer: "Paused — {name}'s Bluetooth is on but their device can't get on the air.",
    action: 'bluetooth',
  },
};

export function blockedMessage(reason: unknown, side: unknown, name?: string): { text: string; action: ErrorAction } {
  const row = blockedTexts[normaliseBlockedReason(reason)];
  const peerSide = normaliseBlockedSide(side) === 'peer';
  const text = (peerSide ? row.peer : row.self).split('{name}').join(name || 'they');
  return { text, action: peerSide ? 'none' : row.action };
}

export function historyFailureText(failureCode: string | undefined, direction: 'sent' | 'received', error: string, name?: string): string {
  if (failureCode === 'E-2901') {
    return direction === 'sent'
      ? 'Connection lost. Retry continues from where it stopped.'
      : `Connection lost. It continues from here when ${name || 'the sender'} sends again.`;
  }
  // The record keeps the core's whole text, its kind's words first ("io
  // error: source file changed…"): a cause the catalogue has a line for is
  // shown in that line's words, never as the developer's text.
  const row = classify(error) ?? classify(error.replace(/^(io|transport|protocol|keystore|internal) error: /, ''));
  return row ? row.message : error;
}

export function offerOutcomeText(status: string): string {
  switch (status) {
    case 'declined':
      return 'They declined this transfer.';
    case 'receiver_unreachable':
      return "They can't be reached right now — their device may be off or on another network.";
    case 'expired':
      return 'This offer expired before it was answered.';
    case 'cancelled':
      return 'This transfer was cancelled before they answered.';
    default:
      return 'This transfer did not go through.';
  }
}

// "the transfer was declined: Local|Peer" reads as who declined; undefined otherwise.
export function declinedText(err: unknown, peer?: string): string | undefined {
  const e = err as { code?: string; message?: string } | null;
  if (e?.code !== 'Transport' || typeof e.message !== 'string') return undefined;
  const m = /^the transfer was declined: (Local|Peer)/.exec(e.message);
  if (!m) return undefined;
  return m[1] === 'Local' ? 'You declined this transfer.' : `${peer || 'The other device'} declined this transfer.`;
}
