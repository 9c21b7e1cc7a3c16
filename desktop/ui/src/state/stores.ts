// The page's stores: what the screens read. Each window keeps its own.
import { store, transfers, mailbox } from '../store';
import type { DeviceRow, FriendSnap, RosterDevice, ServerRosterRow, UnifiedRow } from './devices';
import { emptyClipboard } from './clipboard';

export { transfers, mailbox };

export interface Caps {
  [k: string]: boolean;
}

export const CAPS_ON = [
  'accountReset', 'retrySend', 'savedFiles', 'parkShare', 'chooseDownloadDir', 'clipTextRead', 'clipFilesSave', 'pasteText',
  'filesConsentPrompt', 'backgroundClipboardCapture', 'signOutEverywhere', 'deleteAccount', 'changePrimary', 'osNotifications',
  'enableWifiPrompt', 'friendLabels', 'chooseClipSaveFolder',
];
export const CAPS_OFF = [
  'inAppViewer', 'mockBridge', 'appSettingsPage', 'osNotificationsDismiss', 'quickShareScan', 'biometricEnrollPage', 'readinessChain', 'appUpdate',
];
export const CAPS_PROBED = ['journal', 'journalLevel', 'cancelOffer', 'nearbyFriendAsk', 'enrollmentInviteReplace', 'grantSettings', 'enableBluetoothPrompt'];

export function desktopCaps(): Caps {
  const caps: Caps = {};
  for (const k of CAPS_ON) caps[k] = true;
  for (const k of [...CAPS_OFF, ...CAPS_PROBED]) caps[k] = false;
  return caps;
}

export type AccountMode = 'loading' | 'undecided' | 'guest' | 'account';

export interface AccountState {
  hasAccount: boolean;
  mode: AccountMode;
  unfinished: { email: string } | null;
  accountId: string;
  deviceId: string;
  displayName: string;
  email: string;
  emails: string[];
  primary: string;
  handle: string;
  serverConnected: boolean;
  revoked: boolean;
  revokedBy: string;
  serverHost: string;
  avatar: unknown;
}

export function emptyAccount(mode: AccountMode): AccountState {
  return {
    hasAccount: false, mode, unfinished: null, accountId: '', deviceId: '', displayName: '', email: '', emails: [], primary: '',
    handle: '', serverConnected: false, revoked: false, revokedBy: '', serverHost: '', avatar: null,
  };
}

export type Radio = 'unknown' | string;

export interface SettingsState {
  caps: Caps;
  downloadDir: string;
  downloadLocation: { kind: 'default' | 'custom'; label: string; fallback: boolean };
  keystoreBackend: string;
  visible: boolean;
  clipboardSync: boolean;
  clipboardFilesAutoSync: boolean;
  clipSaveFolder: string | null;
  autoDeleteDays: number | null;
  autoLockMinutes: number | null;
  appPinSet: boolean | null;
  readReceipts: boolean;
  presenceOnline: boolean;
  biometric: 'unavailable';
  runInBackground: boolean;
  blePlane: { started: boolean; advertising: boolean; scanning: boolean };
  firewall: null | { kind: string; state: string; ports: unknown; bluetooth: string; privacy: string; wifiPermission: string };
  radios: { lan: Radio; wifi: Radio; bluetooth: Radio; internet: Radio };
}

export function emptySettings(): SettingsState {
  return {
    caps: desktopCaps(), downloadDir: '', downloadLocation: { kind: 'default', label: '', fallback: false }, keystoreBackend: '',
    visible: false, clipboardSync: false, clipboardFilesAutoSync: false, clipSaveFolder: null, autoDeleteDays: null,
    autoLockMinutes: null, appPinSet: null, readReceipts: false, presenceOnline: true, biometric: 'unavailable',
    runInBackground: true, blePlane: { started: false, advertising: false, scanning: false }, firewall: null,
    radios: { lan: 'unknown', wifi: 'unknown', bluetooth: 'unknown', internet: 'unknown' },
  };
}

export interface FriendRow {
  account: string;
  name: string;
  handle: string;
  online: boolean;
  deviceCount: number;
  autoAccept: boolean;
  resetAt: number;
  localName: string;
  localAvatar: unknown;
}

export interface FriendsState {
  friends: FriendRow[];
  requests: { id: string; from: string; name: string; at: number }[];
  devices: Record<string, { deviceId: string; name: string; form: string; needsUpdate: boolean }[]>;
  lastReconcileAt: number;
  blocked: { account: string; name: string }[];
}

export interface GroupRow {
  groupId: string;
  name: string;
  members: string[];
  owner: string;
  createdAt: number;
}

export interface GroupSend {
  id: string;
  groupId: string;
  at: number;
  summary: { fileNames: string[]; totalBytes: number };
  members: { account: string; state: string; at: number; ref: string; canRetry: boolean; detail: string }[];
}

export interface EnrollmentState {
  phase: 'idle' | 'offering' | 'joining' | 'sas' | 'done' | 'failed';
  qr: string;
  code: string;
  sas: string[];
  error: string;
  ble: boolean;
}

export const emptyEnrollment = (): EnrollmentState => ({ phase: 'idle', qr: '', code: '', sas: [], error: '', ble: false });

export interface NearbyRequest {
  sessionId: string;
  peerName: string;
  fingerprint: string;
  totalBytes: number;
  files: { fileId: string; name: string; size: number }[];
  quickShare: boolean;
  friendHandle: string;
  error: string;
  remedy: string;
}

export interface PairingCard {
  pairingId: string;
  deviceId: string;
  stage: 'request' | 'compare' | 'waiting' | 'failed';
  sas: string;
  error: string;
}

export const devices = store<DeviceRow[]>([]);
export const clipboard = store(emptyClipboard());
export const friends = store<FriendsState>({ friends: [], requests: [], devices: {}, lastReconcileAt: 0, blocked: [] });
export const groups = store<GroupRow[]>([]);
export const groupSends = store<GroupSend[]>([]);
export const account = store<AccountState>(emptyAccount('loading'));
export const settings = store<SettingsState>(emptySettings());
export const enrollment = store<EnrollmentState>(emptyEnrollment());
export const uiFlags = store<Record<string, boolean>>({});
export const ownNearbyCode = store<string | null>(null);
export const appUpdate = store({ kind: 'none' as const, minBuild: 0 });

// Inputs of the device list, and the page's own state beside the stores.
export const unifiedRows = store<UnifiedRow[]>([]);
export const roster = store<RosterDevice[]>([]);
export const friendsSnapshot = store<FriendSnap[]>([]);
export const selfId = store<string>('');
export const serverRoster = store<ServerRosterRow[] | null>(null);
// Set when the core could not open: the page shows why and nothing else.
export const coreFailure = store<unknown>(null);
export const accountFate = store<null | { kind: 'revoked' | 'deleted' | 'deleted-here' | 'suspended'; receipt?: any }>(null);
export const nearbyRequests = store<{ waiting: NearbyRequest[]; droppedCount: number }>({ waiting: [], droppedCount: 0 });
export const pairings = store<PairingCard[]>([]);
export const selection = store<{ targets: DeviceRow[]; quickSharePeer: string }>({ targets: [], quickSharePeer: '' });
export const guidedSteps = store<Record<string, any[]>>({});
export const peerPhases = store<Record<string, string>>({});
export const notices = store<{ toast: string | null; notice: { title: string; text: string } | null }>({ toast: null, notice: null });
export const prompts = store<{ fallback: any | null; wifiConsent: any | null; friendAsk: any | null; invite: any | null; quickSas: string | null; deepLink: string | null }>({
  fallback: null, wifiConsent: null, friendAsk: null, invite: null, quickSas: null, deepLink: null,
});
