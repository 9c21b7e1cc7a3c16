// Every action the screens call. Screens never call commands themselves.
import { call } from '../journal';
import { host } from '../bridge';
import { subscribeEvents } from '../events';
import { presentError } from '../errors';
import { KEYS, getLocal, setLocal } from '../state/local';
import * as R from '../state/refresh';
import * as S from '../state/stores';
import { hooks, postAccountStart, registration, resetLocalState, convergeFriends } from '../state/boot';
import { newRow, updateRow } from '../state/transfers';
import { ActionError, serverFailure } from './errors';
import { describe, pickPaths, sendFiles, type Target } from './send';
import { enrollmentActions } from './enrollment';

const sp = R.serverPrelude;

async function server<T>(fn: () => Promise<T>, remedyCode?: string): Promise<T> {
  try {
    return await fn();
  } catch (err) {
    throw serverFailure(err, remedyCode);
  }
}

async function deviceIdOf(device: string): Promise<string> {
  const d = S.roster.get().find((x) => x.deviceKey === device || x.deviceId === device);
  if (d) return d.deviceId;
  if (/^[0-9a-f]{64}$/i.test(device)) return device;
  throw new ActionError('That device has no DeviceID on this machine yet.');
}

const setUiFlagKey = /^[a-z0-9][a-z0-9.\-]{0,63}$/;

function dropRow(id: string): void {
  S.transfers.update((t) => ({ ...t, active: t.active.filter((r) => r.id !== id && r.sessionId !== id) }));
}

function markRow(id: string, fn: (r: any) => any): void {
  S.transfers.update((t) => {
    const active = updateRow(t.active, id, fn);
    return active === t.active ? t : { ...t, active };
  });
}

export async function setVisible(visible: boolean, seconds: number): Promise<void> {
  await call('set_nearby_visible', { visible, timeoutSecs: seconds });
  if (!visible) setLocal(KEYS.nearbyVisible, null);
  else if (seconds === 0) setLocal(KEYS.nearbyVisible, '1');
}

const SETTING_KEYS = ['downloadDir', 'visible', 'clipboardSync', 'clipboardFilesAutoSync', 'runInBackground', 'autoDeleteDays', 'autoLockMinutes', 'readReceipts', 'presenceOnline'];

export async function updateSettings(changes: Record<string, unknown>): Promise<void> {
  const has = (k: string) => Object.prototype.hasOwnProperty.call(changes, k) && changes[k] !== undefined;
  if (has('downloadDir')) {
    await call('set_download_dir', { path: changes.downloadDir });
    setLocal(KEYS.downloadDir, String(changes.downloadDir));
  }
  if (has('visible')) await setVisible(Boolean(changes.visible), 0);
  if (has('clipboardSync')) await call('clipboard_set_enabled', { enabled: Boolean(changes.clipboardSync) });
  if (has('clipboardFilesAutoSync')) await call('clipboard_set_files_auto_sync', { enabled: Boolean(changes.clipboardFilesAutoSync) });
  if (has('runInBackground') && changes.runInBackground !== null) await call('set_run_in_background', { enabled: Boolean(changes.runInBackground) });
  if (has('autoDeleteDays')) await call('set_auto_delete_days', { days: changes.autoDeleteDays === 0 ? null : changes.autoDeleteDays });
  if (has('autoLockMinutes')) await call('set_auto_lock_minutes', { minutes: changes.autoLockMinutes === 0 ? null : changes.autoLockMinutes });
  if (has('readReceipts')) await call('set_read_receipts', { on: Boolean(changes.readReceipts) });
  if (has('presenceOnline')) await call('set_presence_online', { on: Boolean(changes.presenceOnline) });
  await R.refreshSettings();
  const unknown = Object.keys(changes).filter((k) => !SETTING_KEYS.includes(k));
  if (unknown.length) throw new ActionError(`No desktop setting behind: ${unknown.join(', ')}`);
}

async function signOut(): Promise<void> {
  try {
    await call('wipe_account', {});
  } catch (err: any) {
    if (err?.code !== 'NoAccount') throw err;
  }
  await resetLocalState();
}
hooks.signOut = signOut;

const JOURNAL_LEVELS = ['off', 'error', 'warn', 'info', 'debug'];
const osName = async () => String((await call('get_os_device_name', {}).catch(() => '')) ?? '').trim();

export function copyText(text: string): Promise<unknown> {
  return call('clipboard_copy_text', { text });
}

export const actions = {
  // profile and devices
  async setDisplayName(name: string) {
    const deviceId = await call('get_device_id', {});
    await call('set_device_display_name', { deviceId, name });
    setLocal(KEYS.nameUserSet, '1');
    await Promise.all([R.refreshAccount(), R.refreshRoster()]);
  },
  async renameDevice(device: string, name: string) {
    const deviceId = await deviceIdOf(device);
    await call('set_device_display_name', { deviceId, name });
    if (deviceId === (await call('get_device_id', {}))) setLocal(KEYS.nameUserSet, '1');
    await Promise.all([R.refreshRoster(), R.refreshAccount()]);
  },
  setUserAvatarPreset: (presetId: string) => call('set_user_avatar_preset', { presetId }).then(R.refreshAccount),
  setUserAvatarPhoto: () => call('avatar_photo_pick', { deviceId: null }).then(R.refreshAccount),
  clearUserAvatar: () => call('clear_user_avatar', {}).then(R.refreshAccount),
  setDeviceAvatarPreset: async (device: string, presetId: string) => {
    await call('set_device_avatar_preset', { deviceId: await deviceIdOf(device), presetId });
    await R.refreshRoster();
  },
  setDeviceAvatarPhoto: async (device: string) => {
    await call('avatar_photo_pick', { deviceId: await deviceIdOf(device) });
    await R.refreshRoster();
  },
  clearDeviceAvatar: async (device: string) => {
    await call('clear_device_avatar', { deviceId: await deviceIdOf(device) });
    await R.refreshRoster();
  },
  refreshDevices: () => Promise.all([R.refreshUnified(), R.refreshRoster(), R.refreshFriendsStore()]),

  // offers and nearby
  async respondToOffer(offerId: string, accept: boolean, destDevice?: string) {
    await sp();
    await server(
      () => (accept && destDevice ? call('respond_transfer_offer_to_device', { offerId, accept, destDeviceId: destDevice }) : call('respond_transfer_offer', { offerId, accept })),
      'E-1804',
    );
    S.transfers.update((t) => ({ ...t, offers: t.offers.filter((o) => o.id !== offerId) }));
  },
  async pickFiles(): Promise<{ path: string; name: string; size: number }[]> {
    const paths = await pickPaths();
    const out: { path: string; name: string; size: number }[] = [];
    for (const path of paths) {
      try {
        const d: any = await call('read_file_meta', { localPath: path, blockSize: 0 });
        out.push({ path, name: String(d?.file_name ?? d?.name ?? path.split('/').pop()), size: Number(d?.size) || 0 });
      } catch {
        // an unreadable file is left out of the list
      }
    }
    return out;
  },
  setVisible,
  startNearbyDiscovery: () => call('start_nearby_discovery', {}),
  stopNearbyDiscovery: () => call('stop_nearby_discovery', {}),
  rescanNearby: () => call<number>('rescan_nearby', {}),
  getPairingQr: () => call<string>('get_pairing_qr', {}),
  beginPairing: (key: string) => (key.startsWith('ble:') ? call<string>('begin_pairing_over_ble', { deviceId: key.slice(4) }) : call<string>('begin_pairing', { deviceId: key })),
  beginPairingFromQr: (qrPayload: string) => call<string>('begin_pairing_from_qr', { qrPayload }),
  confirmPairingSas: (pairingId: string, sas: string) => call('confirm_pairing_sas', { pairingId, expectedSas: sas }),
  cancelPairing: (pairingId: string) => call('cancel_pairing', { pairingId }),
  async acceptNearbyIncoming(sessionId: string) {
    try {
      await call('accept_nearby_incoming', { sessionId });
    } catch (err) {
      const p = presentError(err);
      throw new ActionError(p.note, { cause: err, presented: p });
    }
  },
  rejectNearbyIncoming: (sessionId: string) => call('reject_incoming', { sessionId }),
  retryConnect: (deviceKey: string) => call('retry_connect', { deviceKey }),
  quickShareShow: () => call<any>('quick_share_show', {}),
  quickShareCancel: () => call('quick_share_cancel', {}),
  quickShareBeginFromScan: (payload: string) => call('quick_share_begin_from_scan', { payload }),
  quickShareBeginFromCode: (code: string) => call('quick_share_begin_from_code', { code }),
  quickShareConfirmSas: (sas: string) => call('quick_share_confirm_sas', { expectedSas: sas }),
  endQuickShare: () => call('end_quick_share', {}),
  async peerWifiCapabilities() {
    const c: any = await call('peer_wifi_capabilities', {}).catch(() => ({}));
    return { canHostAp: Boolean(c?.can_host_ap), canJoinAp: Boolean(c?.can_join_ap), joinNeedsPrompt: Boolean(c?.join_needs_prompt), hostKeepsSta: Boolean(c?.host_keeps_sta), joinKeepsSta: Boolean(c?.join_keeps_sta), awdl: Boolean(c?.awdl) };
  },
  respondPeerWifiConsent: (sessionId: string, accept: boolean) => call('respond_peer_wifi_consent', { sessionId, accept }),
  openWifiSettings: () => call('open_wifi_settings', {}),
  openBluetoothSettings: () => call('open_bluetooth_settings', {}),
  openGrantSettings: () => call('open_grant_settings', {}),
  async localPathOffers(deviceId: string) {
    try {
      const r: any = await call('local_path_offers', { deviceId });
      return { offers: Array.isArray(r?.offers) ? r.offers : [], peerAdjacent: Boolean(r?.peer_adjacent), blockedLocally: Boolean(r?.blocked_locally) };
    } catch {
      return { offers: [], peerAdjacent: false, blockedLocally: false };
    }
  },

  // sending
  sendFiles,
  async sendText(target: Target, text: string) {
    const path = await call<string>('stage_text', { text });
    return sendFiles(target, [path], 'text');
  },
  cancelTransfer: (sessionId: string) => call('cancel_transfer', { sessionId }),
  cancelTransferOffer: (offerId: string) => call('cancel_transfer_offer', { offerId }),
  async pauseTransfer(sessionId: string) {
    await call('pause_transfer', { sessionId });
    markRow(sessionId, (r) => ({ ...r, paused: true }));
  },
  async resumeTransfer(sessionId: string) {
    await call('resume_transfer', { sessionId });
    markRow(sessionId, (r) => ({ ...r, paused: false }));
  },
  async getCommittedOffset(sessionId: string, fileId: string): Promise<number> {
    const r: any = await call('get_committed_offset', { sessionId, fileId });
    return Number(r?.committed_offset) || 0;
  },
  chooseTransferPath: (sessionId: string, path: string, consentInternet: boolean) => call('choose_transfer_path', { sessionId, path, consentInternet }),
  retryTransfer: (sessionId: string) => call('retry_transfer', { sessionId }),
  declineTransfer: (sessionId: string) => call('decline_transfer', { sessionId }),
  async retrySend(sessionId: string): Promise<string> {
    const r: any = await call('retry_send', { sessionId });
    const id = String(r?.sessionId ?? r?.session_id ?? '');
    const t = S.transfers.get();
    if (id && !t.history.some((h) => h.key === id)) {
      const old = t.active.find((x) => x.id === sessionId || x.sessionId === sessionId);
      const rec = t.history.find((h) => h.key === sessionId);
      const files = Array.isArray(r?.files) ? r.files : null;
      const items = files
        ? files.map((f: any) => ({ key: String(f?.fileId ?? f?.file_id ?? ''), name: String(f?.name ?? f?.file_name ?? ''), size: Number(f?.size) || 0, status: 'queued' as const, offset: 0 }))
        : (old?.items ?? []).map((f) => ({ ...f, status: 'queued' as const, offset: 0 }));
      const row = newRow({ id, sessionId: id, direction: 'sent', peer: old?.peer ?? rec?.peer ?? 'device', peerDeviceId: old?.peerDeviceId ?? rec?.peerDeviceId ?? '', state: 'running', items, cancellable: true, pausable: true });
      S.transfers.update((s) => ({ ...s, active: [...s.active.filter((x) => x.id !== sessionId), row] }));
    }
    return id;
  },
  savedFileExists: (path: string) => call<boolean>('saved_file_exists', { path }),
  openSavedFile: (path: string) => call('open_path', { path }),
  revealSavedFile: (path: string) => call('reveal_in_folder', { path }),
  parkShare: (paths: string[]) => S.transfers.update((t) => ({ ...t, pendingShare: paths })),
  clearPendingShare: () => S.transfers.update((t) => (t.pendingShare.length ? { ...t, pendingShare: [] } : t)),

  // clipboard
  setClipboardSync: (on: boolean) => call('clipboard_set_enabled', { enabled: on }).then(R.refreshSettings),
  pinClip: (key: string, pinned: boolean) => call('clipboard_history_set_pinned', { key, pinned }).then(R.refreshClipboard),
  deleteClip: (key: string) => call('clipboard_history_delete', { key }).then(R.refreshClipboard),
  async copyClip(key: string) {
    const text = await call<string>('clipboard_history_text', { key });
    await call('clipboard_copy_text', { text });
  },
  copyClipToDevice: (key: string, deviceId: string) => call('clipboard_copy_entry_to_device', { key, deviceId }),
  readClipText: (key: string) => call<string>('clipboard_history_text', { key }),
  saveClipFiles: (key: string) => (S.settings.get().clipSaveFolder ? call<string>('clipboard_save_to_folder', { key }) : call<string | null>('clipboard_save_pick', { key })),
  async chooseClipSaveFolder() {
    const folder = await call<string | null>('clipboard_choose_save_folder', {});
    S.settings.update((s) => ({ ...s, clipSaveFolder: folder ?? s.clipSaveFolder }));
    return folder;
  },
  pasteText: () => call<string>('clipboard_read_text', {}),
  async resolveFilesConsent(accept: boolean) {
    try {
      if (accept) await call('clipboard_set_files_auto_sync', { enabled: true });
    } finally {
      S.clipboard.update((c) => ({ ...c, needsFilesConsent: false }));
      await R.refreshSettings();
    }
  },
  async permissionRows(): Promise<{ key: string; status: string }[]> {
    const rows: any[] = await call('permission_status', {});
    return (Array.isArray(rows) ? rows : []).filter((r) => r?.status !== 'unsupported');
  },
  resolvePermission: (pane: string) => call('open_system_settings', { pane }),
  notify: (item: { kind: string; tag: string; title: string; body: string }) => call('os_notify', item),

  // friends
  addFriend: async (handleOrUsername: string) => {
    await sp();
    const r = await server(() => call('send_friend_request', { handleOrUsername }));
    await R.refreshFriendsStore();
    return r;
  },
  respondFriendRequest: async (accountId: string, accept: boolean) => {
    await sp();
    await server(() => call('respond_friend_request', { accountId, accept }));
    await Promise.all([R.refreshFriendsStore(), R.refreshRequests()]);
  },
  removeFriend: async (accountId: string) => {
    await server(() => call('unfriend', { accountId }));
    await R.refreshFriendsStore();
  },
  blockFriend: async (accountId: string) => {
    await server(() => call('block_user', { accountId }));
    const f = S.friends.get().friends.find((x) => x.account === accountId);
    S.friends.update((s) => ({ ...s, blocked: [...s.blocked, { account: accountId, name: f?.name ?? accountId.slice(0, 8) }] }));
    await Promise.all([R.refreshFriendsStore(), R.refreshRequests()]);
  },
  unblockUser: async (accountId: string) => {
    await server(() => call('unblock_user', { accountId }));
    S.friends.update((s) => ({ ...s, blocked: s.blocked.filter((b) => b.account !== accountId) }));
    await R.refreshFriendsStore();
  },
  async loadFriendDevices(accountId: string) {
    await sp();
    const list: any[] = await server(() => call('list_friend_devices', { accountId }));
    const rows = (Array.isArray(list) ? list : []).map((d) => ({
      deviceId: String(d?.device_id ?? ''), name: d?.device_name || `${String(d?.device_id ?? '').slice(0, 8)}…`, form: String(d?.device_type ?? 'generic'), needsUpdate: Boolean(d?.peer_needs_update),
    }));
    S.friends.update((s) => ({ ...s, devices: { ...s.devices, [accountId]: rows } }));
    return rows;
  },
  refreshFriends: () => convergeFriends(true),
  askNearbyFriend: (deviceId: string) => call('ask_nearby_friend', { deviceId }),
  answerNearbyFriend: async (deviceId: string, accept: boolean) => {
    await sp();
    await call('answer_nearby_friend', { deviceId, accept });
  },
  getFriendDeviceAcl: (accountId: string) => call<string[]>('get_friend_device_acl', { accountId }),
  setFriendDeviceAcl: (accountId: string, deviceIds: string[]) => call('set_friend_device_acl', { accountId, deviceIds }),
  setFriendAutoAccept: (accountId: string, on: boolean) => call('set_friend_auto_accept', { accountId, autoAccept: on }),
  setFriendLabel: (accountId: string, label: { name?: string; avatar?: string }) =>
    call('set_friend_label', { accountId, nickname: label.name || null, avatarPreset: label.avatar || null }),

  // groups
  refreshGroups: () => R.refreshGroups(true),
  createGroup: async (name: string, members: string[]) => {
    await sp();
    const id = await server(() => call<string>('create_group', { name, memberAccountIds: members }));
    await R.refreshGroups();
    return id;
  },
  updateGroup: async (groupId: string, name: string, members: string[]) => {
    await sp();
    await server(() => call('update_group', { groupId, name, memberAccountIds: members }));
    await R.refreshGroups();
  },
  deleteGroup: async (groupId: string) => {
    await sp();
    await server(() => call('delete_group', { groupId }));
    await R.refreshGroups();
  },
  leaveGroup: async (groupId: string) => {
    await sp();
    await server(() => call('leave_group', { groupId }));
    await R.refreshGroups();
  },
  async sendToGroup(groupId: string, paths: string[]) {
    const { descs, entries } = await describe(paths);
    const r: any = await call('send_to_group', { groupId, files: descs, paths: entries });
    return (Array.isArray(r?.outcomes) ? r.outcomes : []).map((o: any) => ({ account: String(o?.account_id ?? ''), lane: String(o?.lane ?? ''), detail: String(o?.detail ?? '') }));
  },

  // account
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
  chooseGuestMode() {
    setLocal(KEYS.guestMode, '1');
    S.account.update((a) => ({ ...a, mode: 'guest' }));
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

  // settings
  async chooseDownloadDir() {
    const chosen = await host().open({ directory: true, multiple: false, defaultPath: S.settings.get().downloadDir || undefined });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return null;
    await call('set_download_dir', { path });
    setLocal(KEYS.downloadDir, path);
    await R.refreshSettings();
    return path;
  },
  async resetDownloadDir() {
    await call('reset_download_dir', {});
    setLocal(KEYS.downloadDir, null);
    await R.refreshSettings();
  },
  updateSettings,
  async firewallOpenPorts() {
    const r = await call('firewall_open_ports', {});
    await R.refreshFirewall();
    return r;
  },
  openFirewallSettings: () => call('open_firewall_settings', {}),
  setAppPin: (pin: string) => call('set_app_pin', { pin }).then(R.refreshSettings),
  clearAppPin: () => call('clear_app_pin', {}).then(R.refreshSettings),
  verifyAppPin: (pin: string) => call<boolean>('verify_app_pin', { pin }),
  markTransferSeen: (transferId: string) => call('mark_transfer_seen', { transferId }),
  setUiFlag(key: string, value: boolean) {
    if (!setUiFlagKey.test(key)) throw new ActionError(`InvalidArgument: bad ui flag key ${key}`);
    if (S.uiFlags.get()[key] === value) return;
    const next = { ...S.uiFlags.get(), [key]: value };
    S.uiFlags.set(next);
    setLocal(KEYS.uiFlags, JSON.stringify(next));
  },
  async storageUsage() {
    const r: any = await call('storage_usage', {});
    return { receivedBytes: Number(r?.received_bytes) || 0, receivedFiles: Number(r?.received_files) || 0, stagedBytes: Number(r?.staged_bytes) || 0, stagedFiles: Number(r?.staged_files) || 0 };
  },
  clearStagedCache: () => call<number>('clear_staged_cache', {}),
  deleteTransferRecord: (id: string) => call('transfer_history_delete', { id }).then(R.refreshHistory),
  clearTransferHistory: () => call('transfer_history_clear', {}).then(R.refreshHistory),

  // recovery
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

  // mailbox and links
  async sendViaMailbox(accountId: string, paths: string[]) {
    const { descs, entries } = await describe(paths);
    await server(() => call('send_to_friend_via_mailbox', { accountId, files: descs, paths: entries, targetDeviceId: null }));
  },
  async sendToDeviceViaMailbox(deviceId: string, paths: string[]) {
    for (const filePath of paths) await server(() => call('send_via_mailbox', { recipientDeviceId: deviceId, filePath }));
  },
  declineMailboxBatch: (itemIds: string[]) => call('decline_mailbox_batch', { itemIds }).then(R.refreshMailbox),
  async sendOfferFilesViaMailbox(offerId: string) {
    await call('send_offer_files_via_mailbox', { offerId });
    dropRow(offerId);
  },
  async retryOfferSend(offerId: string) {
    markRow(offerId, (r) => ({ ...r, state: 'running', sessionId: '', offerRetryable: false }));
    try {
      await call('retry_offer_send', { offerId });
    } catch (err) {
      markRow(offerId, (r) => ({ ...r, state: 'failed', offerRetryable: true, error: presentError(err).note }));
      throw err;
    }
  },
  async fetchMailboxItem(itemId: string) {
    const r: any = await call('fetch_mailbox_item', { itemId });
    await Promise.all([R.refreshMailbox(), R.refreshRoster()]);
    return String(r?.saved_path ?? '');
  },
  // The link and its password are shown once; copying them is the user's choice
  // (copyShareLink), never a side effect of creating the link.
  async createShareLink(paths?: string[]) {
    let chosen = paths ?? [];
    if (chosen.length === 0) {
      chosen = await pickPaths();
      if (chosen.length === 0) throw new ActionError('No files selected.');
    }
    const r: any = await server(() => call('share_create', { paths: chosen }));
    await R.refreshMailbox();
    const id = String(r?.share_id ?? '');
    const listed = S.mailbox.get().shares.find((s) => s.id === id);
    const base = listed ?? { id, url: String(r?.link ?? ''), label: chosen.map((p) => p.split('/').pop()).join(', '), names: [], sizes: [], expiresMs: 0, revoked: false, password: '' };
    return { ...base, url: String(r?.link ?? base.url), password: String(r?.password ?? '') };
  },
  async copyShareLink(link: string, password: string) {
    if (S.settings.get().clipboardSync) throw new ActionError('Turn off clipboard sharing first');
    await call('clipboard_copy_text', { text: `${link}\nPassword: ${password}` });
  },
  async copySecret(text: string) {
    if (S.settings.get().clipboardSync) throw new ActionError('Turn off clipboard sharing first');
    await call('clipboard_copy_text', { text });
  },
  revokeShareLink: (shareId: string) => call('share_revoke', { shareId }).then(R.refreshMailbox),
  copyText,
  takeDeepLink: () => call<string | null>('take_deep_link', {}),
  openExternal: (url: string) => call('open_external', { url }),

  // diagnostics
  debugSnapshot: () => call<string>('debug_snapshot', {}),
  async journalRead(limit: number) {
    try {
      return await call<any[]>('error_journal_read', { limit });
    } catch (err) {
      if (/not\s+found/i.test(String((err as any)?.message)))
        throw new ActionError('Diagnostics are not available in this build — the running native half has no journal commands. Rebuild and restart the app.');
      throw err;
    }
  },
  journalExportPath: () => call<string | null>('error_journal_path', {}).catch(() => ''),
  journalAppend: (level: string, tag: string, message: string) => call('error_journal_append', { level, tag, message }).catch(() => undefined),
  journalLevel: () => call<string>('journal_level', {}),
  async setJournalLevel(level: string) {
    if (!JOURNAL_LEVELS.includes(level)) throw new ActionError(`journal level: unknown level ${level}`);
    await call('set_journal_level', { level });
  },
  subscribeEvents,

  // flows
  ...enrollmentActions,

  // no desktop behaviour
  requestPermission: async (kind: string) => kind !== 'camera',
  openAppSettings: async () => undefined,
  savedFileUri: async () => null,
  unlockWithBiometric: async () => false,
  ...Object.fromEntries(
    ['permissionSteps', 'prepare', 'dismissNotifications', 'openBiometricEnrollSettings', 'openStoreForUpdate', 'dismissUpdateAvailable'].map((n) => [
      n,
      async () => {
        throw new ActionError(`[newui/data] ${n} is not wired on this platform yet`);
      },
    ]),
  ),
};

export type Actions = typeof actions;
void getLocal;
