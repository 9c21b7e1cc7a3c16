// Filling the stores from the program. Every refresh catches its own failure,
// logs it and leaves the store with its last value.
import { call } from '../journal';
import { deriveDevices } from './devices';
import { historyRows, reconcileWithHistory } from './transfers';
import { clipRows } from './clipboard';
import { short8, formatSize } from './format';
import { KEYS, getLocal, setLocal } from './local';
import { serverEndpoint, serverHost, shareUrl } from './server';
import * as S from './stores';

export const log = (name: string, err: unknown) => console.warn(`[newui-backend] ${name} failed (non-fatal):`, err);

async function guard(name: string, fn: () => Promise<void>): Promise<void> {
  try {
    await fn();
  } catch (err) {
    log(name, err);
  }
}

const opt = <T,>(p: Promise<T>, fallback: T): Promise<T> => p.catch(() => fallback);

// Refreshes of one store may overlap and be answered out of order: an answer
// to one started before the last one applied is older than what the store
// holds, and is dropped.
function answerOrder() {
  let started = 0;
  let applied = 0;
  return {
    start: () => ++started,
    // Whether the answer of refresh `mine` may be applied; it is then the last.
    take(mine: number): boolean {
      if (mine < applied) return false;
      applied = mine;
      return true;
    },
  };
}

export function serverPrelude(): Promise<void> {
  return call('set_server_url', { url: serverEndpoint() }).then(
    () => undefined,
    () => undefined,
  );
}

// The device list: recomputed from its inputs, published only when it differs.
let lastDevicesJson = '';
export function recomputeDevices(): void {
  const next = deriveDevices({
    unified: S.unifiedRows.get(),
    roster: S.roster.get(),
    friends: S.friendsSnapshot.get(),
    selfId: S.selfId.get(),
    serverRoster: S.serverRoster.get(),
  });
  const json = JSON.stringify(next);
  if (json === lastDevicesJson) return;
  lastDevicesJson = json;
  S.devices.set(next);
  // History rows name their peers from this list too.
  rederiveHistory();
}
for (const s of [S.unifiedRows, S.roster, S.friendsSnapshot, S.selfId, S.serverRoster]) (s as any).subscribe(() => recomputeDevices());

export const rosterName = (id: string) => S.roster.get().find((d) => d.deviceId === id)?.name;

export const refreshUnified = () =>
  guard('unified', async () => {
    const rows = await call('list_unified_devices', {});
    S.unifiedRows.set(Array.isArray(rows) ? rows : []);
  });

export const refreshRoster = () =>
  guard('roster', async () => {
    const rows = await call('list_devices', {});
    S.roster.set(Array.isArray(rows) ? rows : []);
    rederiveHistory();
  });

export const refreshServerRoster = () =>
  guard('server roster', async () => {
    if (!(await call('has_account', {}))) return;
    await serverPrelude();
    const rows = await call('get_server_roster', {});
    S.serverRoster.set(Array.isArray(rows) ? rows : null);
  });

export const refreshFriendsStore = () =>
  guard('friends', async () => {
    const rows: any[] = await call('friends_snapshot', {});
    const list = Array.isArray(rows) ? rows : [];
    S.friendsSnapshot.set(list);
    const friends = list.map((f) => {
      const account = String(f?.account_id ?? f?.account ?? '');
      return {
        account,
        name: f?.handle || short8(account),
        handle: f?.handle ? `@${f.handle}` : '',
        online: Boolean(f?.online),
        deviceCount: Number(f?.device_count) || 0,
        autoAccept: Boolean(f?.auto_accept),
        resetAt: Number(f?.reset_at) || 0,
        localName: String(f?.local_name ?? ''),
        localAvatar: f?.local_avatar ?? null,
      };
    });
    const link: any = await opt(call('server_link_status', {}), null);
    S.friends.update((s) => ({ ...s, friends, lastReconcileAt: Number(link?.last_friend_reconcile_secs) || s.lastReconcileAt }));
  });

export const refreshRequests = () =>
  guard('friend requests', async () => {
    const rows: any[] = await call('list_friend_requests', {});
    const requests = (Array.isArray(rows) ? rows : []).map((r) => ({
      id: String(r?.from_account ?? ''), from: String(r?.from_account ?? ''), name: r?.from_handle || short8(r?.from_account), at: Number(r?.created_at) || 0,
    }));
    S.friends.update((s) => ({ ...s, requests }));
  });

let lastHistory: any[] = [];
function rederiveHistory(): void {
  const friendName = (a: string) => {
    const f = S.friends.get().friends.find((x) => x.account === a);
    return f ? f.localName || f.handle || f.name : undefined;
  };
  // A paired device is in no roster: its name is the one the device list knows.
  const deviceName = (id: string) =>
    rosterName(id) || S.devices.get().find((d) => d.deviceId === id && !d.isSelf && d.name !== id.slice(0, 8))?.name;
  const history = historyRows(lastHistory, { selfId: S.selfId.get(), rosterName: deviceName, friendName });
  S.transfers.update((t) => ({ ...t, history, active: reconcileWithHistory(t.active, history) }));
}

export const refreshHistory = () =>
  guard('history', async () => {
    const rows = await call('list_transfer_history', { peer: null });
    lastHistory = Array.isArray(rows) ? rows : [];
    rederiveHistory();
  });

export const refreshClipboard = () =>
  guard('clipboard', async () => {
    const rows = await call('clipboard_history', {});
    S.clipboard.update((c) => ({ ...c, history: clipRows(rows, rosterName) }));
  });

// The groups' refreshes overlap (the screen's refresh from the server, the
// list after an edit).
const groupsOrder = answerOrder();
export const refreshGroups = (server = false) =>
  guard('groups', async () => {
    const mine = groupsOrder.start();
    if (server) await serverPrelude();
    const rows: any[] = await call(server ? 'refresh_groups' : 'list_groups', {});
    if (!groupsOrder.take(mine)) return;
    S.groups.set(
      (Array.isArray(rows) ? rows : []).map((g) => ({
        groupId: String(g?.group_id ?? g?.groupId ?? ''), name: String(g?.name ?? ''), members: Array.isArray(g?.members) ? g.members.map((m: any) => String(m?.account_id ?? m)) : [],
        owner: String(g?.owner ?? ''), createdAt: Number(g?.created_at) || 0,
      })),
    );
  });

const PHASES: Record<string, string> = {
  skipped: 'skipped', offered: 'waiting', sending: 'sending', received: 'received', failed: 'failed', declined: 'declined',
  'no-answer': 'no-answer', cancelled: 'cancelled', queued: 'in-mailbox', fetched: 'downloading',
};
export const memberState = (phase: string) => PHASES[phase] ?? 'unknown';

export const refreshGroupSends = () =>
  guard('group sends', async () => {
    const rows: any[] = await call('list_group_sends', {});
    S.groupSends.set(
      (Array.isArray(rows) ? rows : []).map((g) => ({
        id: String(g?.send_id ?? ''), groupId: String(g?.group_id ?? ''), at: Number(g?.started_at) || 0,
        summary: { fileNames: Array.isArray(g?.file_names) ? g.file_names : [], totalBytes: Number(g?.total_bytes) || 0 },
        members: (Array.isArray(g?.members) ? g.members : []).map((m: any) => ({
          account: String(m?.account_id ?? ''), state: memberState(String(m?.phase ?? '')), at: Number(m?.updated_at) || 0,
          ref: String(m?.ref_id ?? ''), canRetry: Boolean(m?.can_retry), detail: String(m?.detail ?? ''),
        })),
      })),
    );
  });

export const refreshMailbox = () =>
  guard('mailbox', async () => {
    const list: any[] = await opt(call('share_list', {}), []);
    const now = Date.now();
    const shares = (Array.isArray(list) ? list : [])
      .filter((s) => !s?.revoked && !(Number(s?.expires_ms) > 0 && Number(s.expires_ms) < now))
      .map((s) => ({
        id: String(s.share_id), url: shareUrl(String(s.share_id)), label: (s.names ?? []).join(', '), names: s.names ?? [], sizes: s.sizes ?? [],
        expiresMs: Number(s.expires_ms) || 0, revoked: false, password: '',
      }));
    let inbox = S.mailbox.get().inbox;
    if (S.account.get().hasAccount) {
      await serverPrelude();
      const batches: any[] = await call('list_mailbox_batches', {});
      inbox = [];
      for (const b of Array.isArray(batches) ? batches : [])
        for (const it of Array.isArray(b?.items) ? b.items : [])
          inbox.push({
            id: String(it?.item_id ?? it?.id ?? ''), fileCount: 1, fromAccount: String(b?.from_account ?? ''), from: it?.from_display_name || short8(b?.from_account),
            summary: formatSize(Number(it?.size_bytes ?? it?.size) || 0), expiresAt: Number(it?.expires_at) || 0, sizeBytes: Number(it?.size_bytes ?? it?.size) || 0,
            groupId: String(b?.group_id ?? ''),
          });
    }
    S.mailbox.set({ inbox, shares });
  });

export const refreshFirewall = () =>
  guard('firewall', async () => {
    const f: any = await call('firewall_status', {});
    const known = (v: unknown, extra: string[] = []) => (['fixed', 'needs_fix', 'unknown', 'not_applicable', ...extra].includes(String(v)) ? String(v) : 'unknown');
    const state = String(f?.state ?? '');
    const subs = { bluetooth: known(f?.bluetooth), privacy: known(f?.privacy, ['skipped_le_input']), wifiPermission: known(f?.wifiPermission, ['unavailable_appimage']) };
    const show = state === 'needs_fix' || state === 'unknown' || Object.values(subs).includes('needs_fix');
    const kind = f?.kind === 'none' || f?.kind === 'unsupported' ? '' : String(f?.kind ?? '');
    S.settings.update((s) => ({ ...s, firewall: show ? { kind, state, ports: f?.ports ?? null, ...subs } : null }));
  });

export const refreshSettings = () =>
  guard('settings', async () => {
    const [downloadDir, keystoreBackend, visible, clip, filesAuto, background, autoDelete, autoLock, pinSet, receipts, presence, ble, radios, code, saveFolder] =
      await Promise.all([
        opt(call<string>('get_download_dir', {}), ''),
        opt(call<string>('keystore_backend', {}), ''),
        opt(call<boolean>('is_nearby_visible', {}), false),
        opt(call<boolean>('clipboard_is_enabled', {}), false),
        opt(call<boolean>('clipboard_files_auto_sync', {}), false),
        opt(call<boolean>('get_run_in_background', {}), true),
        opt(call<number | null>('auto_delete_days', {}), null),
        opt(call<number | null>('auto_lock_minutes', {}), null),
        opt(call<boolean | null>('app_pin_set', {}), null),
        opt(call<boolean>('read_receipts', {}), false),
        opt(call<boolean>('presence_online', {}), true),
        opt(call<any>('ble_plane_state', {}), null),
        opt(call<any>('local_radios', {}), null),
        opt(call<string | null>('local_visible_code', {}), null),
        opt(call<string | null>('clipboard_save_folder', {}), null),
      ]);
    const saved = getLocal(KEYS.downloadDir);
    const dir = typeof downloadDir === 'string' ? downloadDir : '';
    const custom = saved !== null && saved === dir;
    const r = (v: unknown) => (typeof v === 'string' ? v : 'unknown');
    S.ownNearbyCode.set(typeof code === 'string' && code ? code.slice(-4).toUpperCase() : null);
    S.clipboard.update((c) => (c.enabled === Boolean(clip) ? c : { ...c, enabled: Boolean(clip) }));
    S.settings.update((s) => ({
      ...s,
      downloadDir: dir,
      downloadLocation: { kind: custom ? 'custom' : 'default', label: dir, fallback: saved !== null && dir !== '' && saved !== dir },
      keystoreBackend: String(keystoreBackend ?? ''),
      visible: Boolean(visible),
      clipboardSync: Boolean(clip),
      clipboardFilesAutoSync: Boolean(filesAuto),
      clipSaveFolder: typeof saveFolder === 'string' ? saveFolder : null,
      autoDeleteDays: typeof autoDelete === 'number' ? autoDelete : null,
      autoLockMinutes: typeof autoLock === 'number' ? autoLock : null,
      appPinSet: typeof pinSet === 'boolean' ? pinSet : null,
      readReceipts: Boolean(receipts),
      presenceOnline: presence !== false,
      runInBackground: background !== false,
      blePlane: { started: Boolean(ble?.started), advertising: Boolean(ble?.advertising), scanning: Boolean(ble?.scanning) },
      radios: { lan: r(radios?.lan), wifi: r(radios?.wifi), bluetooth: r(radios?.bluetooth), internet: r(radios?.internet) },
    }));
  });

// Whether the page counts as connected to the server (the registration driver's view).
export const connection = { connected: false };

// The core answers `account_state` as an object tagged by "state"
// ({"state":"Unfinished","email":…}); anything unreadable counts as Finished.
export function accountStateTag(state: any): string {
  if (typeof state === 'string') return state;
  return typeof state?.state === 'string' ? state.state : 'Finished';
}

// The account's refreshes overlap (an action's, the roster's event's, the
// registration's): one that read an unfinished account before a sign-out can
// be answered after the sign-out's own.
const accountOrder = answerOrder();
export const refreshAccount = () =>
  guard('account', async () => {
    const mine = accountOrder.start();
    const has = await call<boolean>('has_account', {});
    let state: any = 'NoAccount';
    if (has) state = await call('account_state', {}).catch(() => 'Finished');
    const tag = accountStateTag(state);
    if (tag === 'Unfinished') {
      if (!accountOrder.take(mine)) return;
      const email = String((state as any)?.email ?? '');
      S.account.set({ ...S.emptyAccount('undecided'), unfinished: { email }, serverHost: serverHost() });
      return;
    }
    if (tag === 'NoAccount') {
      if (!accountOrder.take(mine)) return;
      const prev = S.account.get();
      connection.connected = false;
      // Signing out forgets a guest choice made before the account; one made
      // since (the welcome's "Continue without an account" while this refresh
      // was out) stands.
      if ((prev.hasAccount || prev.unfinished) && prev.mode !== 'guest') setLocal(KEYS.guestMode, null);
      S.account.set({ ...S.emptyAccount(getLocal(KEYS.guestMode) === '1' ? 'guest' : 'undecided'), serverHost: serverHost() });
      return;
    }
    const [accountId, deviceId, cert, link] = await Promise.all([
      call<string>('get_account_id', {}),
      call<string>('get_device_id', {}),
      opt(call<any>('get_self_cert', {}), null),
      opt(call<any>('server_link_status', {}), null),
    ]);
    if (!accountOrder.take(mine)) return;
    S.selfId.set(String(deviceId ?? ''));
    const handles: string[] = Array.isArray(link?.handles) ? link.handles.map(String) : [];
    const primary = String(link?.primary ?? '');
    const username = String(link?.username ?? '');
    const revoked = Boolean(link?.revoked);
    S.account.set({
      hasAccount: true,
      mode: 'account',
      unfinished: null,
      accountId: String(accountId ?? ''),
      deviceId: String(deviceId ?? ''),
      displayName: String(cert?.name ?? ''),
      email: primary || handles[0] || '',
      emails: handles,
      primary,
      handle: username ? `@${username}` : '',
      serverConnected: Boolean(link?.server_live) && !revoked,
      revoked,
      revokedBy: revoked ? username || handles[0] || String(accountId ?? '') : '',
      serverHost: serverHost(),
      avatar: link?.avatar ?? null,
    });
  });

export const refreshSelfId = () =>
  guard('device id', async () => {
    S.selfId.set(String((await call('get_device_id', {})) ?? ''));
  });
