// The client boot, run at most once per page: open the core, probe the optional
// commands, register the listeners, wire the stores to the program's events and
// fill them.
import { isUnsupportedCommand } from '../bridge';
import { call, installConsoleSink, journalDebug, listen, refreshJournalLevel, setJournal } from '../journal';
import { presentError } from '../errors';
import { confirm } from '../dialogs';
import { applyTransferEvent, dismissOffer, offerFromEvent, receivedNote } from './transfers';
import { clipStatus } from './clipboard';
import { KEYS, clearLocal, getLocal, readUiFlags, setLocal } from './local';
import { timings } from './timings';
import { PROBED_COMMANDS } from './features';
import { createRegistrationDriver, type RegistrationDriver } from './registration';
import { serverEndpoint } from './server';
import * as R from './refresh';
import * as S from './stores';
import { nav } from '../nav/navigator';

export let registration: RegistrationDriver = createRegistrationDriver();

function setCap(name: string, on: boolean): void {
  S.settings.update((s) => (s.caps[name] === on ? s : { ...s, caps: { ...s.caps, [name]: on } }));
}

const probe = (cmd: string, args: Record<string, unknown>, cap: string) =>
  call(cmd, args).then(
    () => setCap(cap, true),
    (err) => setCap(cap, !isUnsupportedCommand(err)),
  );

export function probeFeatures(): Promise<unknown> {
  return Promise.all([
    call('error_journal_path', {}).then(
      () => {
        setCap('journal', true);
        setJournal(true, 'info');
        installConsoleSink();
      },
      (err) => {
        if (isUnsupportedCommand(err)) setJournal(false, 'off');
        else {
          setJournal(true, 'info');
          setCap('journal', true);
        }
      },
    ),
    call('journal_level', {}).then(
      () => {
        setCap('journalLevel', true);
        return refreshJournalLevel();
      },
      () => setCap('journalLevel', false),
    ),
    ...PROBED_COMMANDS.map((cmd) => call(cmd, {}).catch(() => undefined)),
    probe('cancel_transfer_offer', { offerId: '' }, 'cancelOffer'),
    probe('answer_nearby_friend', { deviceId: '', accept: false }, 'nearbyFriendAsk'),
    probe('enrollment_invite_info', { enrollId: '' }, 'enrollmentInviteReplace'),
    call('grant_settings_supported', {}).then((v) => setCap('grantSettings', v === true), () => setCap('grantSettings', false)),
    call('bluetooth_settings_supported', {}).then((v) => setCap('enableBluetoothPrompt', v === true), () => setCap('enableBluetoothPrompt', false)),
  ]);
}

export const LISTENER_COMMANDS = [
  'register_nearby_listeners',
  'register_unified_listeners',
  'register_enrollment_listener',
  'register_friend_listener',
  'register_nearby_friend_listener',
  'register_transfer_offer_listener',
  'register_clipboard_listener',
];

async function registerListeners(): Promise<void> {
  for (const name of LISTENER_COMMANDS) {
    try {
      await call(name, {});
    } catch (err) {
      console.warn(`[newui-backend] ${name} failed — that lane will not update:`, err);
    }
  }
}

const TRANSFER_EVENTS = [
  'onIncomingSession', 'onProgress', 'onIncomingProgress', 'onBytesSent', 'onFileCompleted', 'onIncomingFileCompleted',
  'onSessionFailed', 'onIncomingSessionFailed', 'onTransferCancelled', 'onTransferBlocked', 'onTransferResumed',
  'onPathDropped', 'onPathRestored', 'onOfferStatus', 'onOfferSessionStarted', 'onTransferFallbackAvailable',
];

const CLIP_STATUS_EVENTS = ['onClipboardFilesPending', 'onClipboardFilesReady', 'onClipboardFailed', 'onClipboardPasteProgress'];

let clipTimer: ReturnType<typeof setTimeout> | undefined;
export function showClipStatus(name: string, payload: any): void {
  const s = clipStatus(name, payload);
  if (!s) return;
  const cur = S.clipboard.get();
  // a failure does not push away the line of another clip that is still shown
  if (s.failure && cur.status && !cur.statusFailure && cur.statusClip !== s.clip) return;
  S.clipboard.update((c) => ({ ...c, status: s.text, statusFailure: s.failure, statusClip: s.clip }));
  if (clipTimer !== undefined) clearTimeout(clipTimer);
  clipTimer = setTimeout(() => {
    clipTimer = undefined;
    S.clipboard.update((c) => ({ ...c, status: null, statusFailure: false, statusClip: '' }));
  }, timings.clipboardStatusMs);
}

function markNeedsUpdate(): void {
  const flagged = new Set<string>();
  for (const u of S.unifiedRows.get()) if (u.peer_needs_update && u.device_id) flagged.add(u.device_id);
  for (const d of S.roster.get()) if (d.needsUpdate) flagged.add(d.deviceId);
  S.transfers.update((t) => {
    let changed = false;
    const active = t.active.map((r) => {
      const nu = flagged.has(r.peerDeviceId);
      if (nu === r.needsUpdate) return r;
      changed = true;
      return { ...r, needsUpdate: nu };
    });
    return changed ? { ...t, active } : t;
  });
}

async function wireEvents(): Promise<void> {
  const on = (name: string, fn: (p: any) => void) =>
    listen(name, (p) => {
      try {
        fn(p);
      } catch (err) {
        console.error('[newui-backend] event handler failed:', err);
      }
    }).catch((err) => console.warn('[newui-backend] subscribeEvents listen failed (non-fatal):', err));
  const unified = (fn: (rows: any[]) => any[]) => S.unifiedRows.update(fn);
  const all: Promise<unknown>[] = [
    on('onUnifiedDeviceAppeared', (p) => upsertUnified(p?.device)),
    on('onUnifiedDeviceUpdated', (p) => upsertUnified(p?.device)),
    on('onUnifiedDeviceLost', (p) => unified((rows) => rows.filter((r) => r.key !== p?.key))),
    on('onPeerLinkState', () => void R.refreshUnified()),
    on('onPairingStateChanged', () => void R.refreshUnified()),
    on('onNearbyVisibilityChanged', (p) => S.settings.update((s) => ({ ...s, visible: Boolean(p?.visible) }))),
    on('onTransferHistoryChanged', () => void R.refreshHistory()),
    on('onSettingsChanged', () => void R.refreshSettings()),
    on('onFriendsChanged', () => void R.refreshFriendsStore()),
    on('onFriendPresence', () => void R.refreshFriendsStore()),
    on('onGroupSendsChanged', () => void R.refreshGroupSends()),
    on('onGroupsChanged', () => void R.refreshGroups()),
    on('onFriendRequest', () => void R.refreshRequests()),
    on('onFriendAccepted', () => {
      void R.refreshFriendsStore();
      void convergeFriends(true);
    }),
    on('onRosterUpdated', () => {
      registration.kick();
      void R.refreshRoster();
      void R.refreshAccount();
      void R.refreshServerRoster();
    }),
    on('onAccountRevoked', (p) => void handleRevoked(String(p?.handle || p?.account_id || ''))),
    on('onIncomingOffer', (p) => {
      const o = offerFromEvent(p);
      if (!o.id) return;
      S.transfers.update((t) => (t.offers.some((x) => x.id === o.id) ? t : { ...t, offers: [...t.offers, o] }));
    }),
    on('onOfferDismissed', (p) => S.transfers.update((t) => dismissOffer(t, String(p?.offer_id ?? ''), String(p?.reason ?? '')))),
    on('onMailboxNotify', () => void R.refreshMailbox()),
    on('onClipboardHistoryChanged', () => void R.refreshClipboard()),
    on('onClipboardText', () => void R.refreshClipboard()),
    on('onClipboardFileBlocked', () => S.clipboard.update((c) => (c.needsFilesConsent || consentAsked ? c : ((consentAsked = true), { ...c, needsFilesConsent: true })))),
  ];
  for (const name of TRANSFER_EVENTS)
    all.push(on(name, (p) => {
      let note: string | null = null;
      S.transfers.update((t) => {
        const active = applyTransferEvent(t.active, name, p);
        if (active === t.active) return t;
        note = receivedNote(t.active, active);
        return { ...t, active };
      });
      // The receive's banner goes with its last file: this says it arrived, and where.
      if (note) S.notices.update((n) => ({ ...n, toast: note }));
    }));
  for (const name of CLIP_STATUS_EVENTS)
    all.push(on(name, (p) => {
      showClipStatus(name, p);
      if (name === 'onClipboardFilesPending') void R.refreshClipboard();
    }));
  await Promise.all(all);
  S.unifiedRows.subscribe(markNeedsUpdate);
  S.roster.subscribe(markNeedsUpdate);
}
let consentAsked = false;

function upsertUnified(device: any): void {
  if (!device || typeof device.key !== 'string') return;
  S.unifiedRows.update((rows) => {
    const i = rows.findIndex((r) => r.key === device.key);
    if (i < 0) return [...rows, device];
    const out = rows.slice();
    out[i] = device;
    return out;
  });
}

// The friend-list convergence: one list_friends call at a time, at most one a minute.
let friendsInFlight: Promise<void> | undefined;
let friendsStartedAt = -Infinity;
export function convergeFriends(force = false): Promise<void> {
  if (friendsInFlight) return friendsInFlight;
  const now = Date.now();
  if (!force && now - friendsStartedAt < timings.friendsConvergeMs) return Promise.resolve();
  friendsStartedAt = now;
  friendsInFlight = (async () => {
    try {
      await R.serverPrelude();
      await call('list_friends', {});
      await R.refreshFriendsStore();
    } catch (err) {
      R.log('friends convergence', err);
    } finally {
      friendsInFlight = undefined;
    }
  })();
  return friendsInFlight;
}

let lastEdgeMailbox = -Infinity;
export function foregroundEdge(): void {
  call('set_app_foreground', { isForeground: true }).catch(() => {});
  const now = Date.now();
  if (now - lastEdgeMailbox >= timings.mailboxEdgeMs) {
    lastEdgeMailbox = now;
    void R.refreshMailbox();
  }
  if (S.account.get().hasAccount) void convergeFriends();
}

function watchForeground(): void {
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') foregroundEdge();
  });
  window.addEventListener('online', foregroundEdge);
  window.addEventListener('focus', foregroundEdge);
  let last = Date.now();
  setInterval(() => {
    const now = Date.now();
    if (now - last > timings.wakeGapMs) foregroundEdge();
    last = now;
  }, timings.wakeTickMs);
}

export async function postAccountStart(): Promise<void> {
  if (getLocal(KEYS.nameUserSet) !== '1') {
    try {
      const name = String((await call('get_os_device_name', {})) ?? '').trim();
      const cert: any = await call('get_self_cert', {}).catch(() => null);
      if (name && name !== cert?.name) {
        const deviceId = await call('get_device_id', {});
        await call('set_device_display_name', { deviceId, name });
      }
    } catch (err) {
      R.log('device name', err);
    }
  }
  await call('start_receiver', {}).catch((err) => R.log('start_receiver', err));
  await restoreVisibility();
  await call('start_discovery', {}).catch((err) => R.log('start_discovery', err));
  try {
    await call('set_ble_visible', { mode: 'contacts-only' });
    await call('start_ble_control', {});
  } catch (err) {
    R.log('ble control', err);
  }
  await call('set_server_url', { url: serverEndpoint() }).catch((err) => R.log('set_server_url', err));
  registration.kick();
}

// A guest can still be paired and sent to by people nearby: its receiver
// runs without an account (the program starts the nearby-only one, and the
// post-account start later puts the account's in its place).
export async function guestStart(): Promise<void> {
  await call('start_receiver', {}).catch((err) => R.log('start_receiver', err));
  await restoreVisibility();
}

// "Visible" as the user left it holds across a restart, with or without an account.
async function restoreVisibility(): Promise<void> {
  if (getLocal(KEYS.nearbyVisible) === '1') await call('set_nearby_visible', { visible: true, timeoutSecs: 0 }).catch((err) => R.log('set_nearby_visible', err));
}

// Back to a clean page after signing out, deleting the account or switching.
// `keepGuest`: the user chose to go on as a guest while the sign-out was out
// (the welcome shows once the account is gone, before the sign-out ends).
export async function resetLocalState(keepSettings = false, keepGuest = false): Promise<void> {
  // The account's own devices and friends go with it: once it is gone their
  // refreshes fail and would leave the old rows standing (Home listed the
  // signed-out account's device to the guest after it).
  S.roster.set([]);
  S.serverRoster.set(null);
  S.friendsSnapshot.set([]);
  if (!keepSettings) {
    clearLocal();
    if (keepGuest) setLocal(KEYS.guestMode, '1');
    S.uiFlags.set({});
    await Promise.all([
      call('set_run_in_background', { enabled: true }).catch((e) => R.log('set_run_in_background', e)),
      call('clipboard_set_files_auto_sync', { enabled: false }).catch((e) => R.log('clipboard_set_files_auto_sync', e)),
      call('clipboard_forget_save_folder', {}).catch((e) => R.log('clipboard_forget_save_folder', e)),
    ]);
  }
  await Promise.all([R.refreshAccount(), R.refreshSettings(), R.refreshGroupSends(), R.refreshRoster(), R.refreshServerRoster(), R.refreshFriendsStore()]);
}

// Set by the actions module: signing out lives there.
export const hooks: { signOut: () => Promise<void> } = { signOut: async () => {} };

export async function handleRevoked(by: string): Promise<void> {
  console.warn(`[newui-backend] this device was REVOKED by account ${by}`);
  registration.cancel();
  R.connection.connected = false;
  for (;;) {
    try {
      await hooks.signOut();
      S.accountFate.set({ kind: 'revoked' });
      return;
    } catch (err) {
      const again = await confirm('Sign out failed', presentError(err).note, 'Try again');
      if (!again) {
        nav.push('/(tabs)/settings');
        return;
      }
    }
  }
}

let booted: Promise<void> | undefined;

export function bootClient(): Promise<void> {
  booted ??= (async () => {
    S.uiFlags.set(readUiFlags());
    try {
      // 1
      try {
        await call('new_core', { downloadDir: getLocal(KEYS.downloadDir) || null });
      } catch (err) {
        S.coreFailure.set(err ?? { code: 'Internal', message: '' });
        throw err;
      }
      // 2
      void probeFeatures();
      // 3
      await registerListeners();
      // 4
      await wireEvents();
      watchForeground();
      // 5: the running-transfer report starts with the page (index.tsx), so
      // a window reports even before it boots.
      // 6
      registration = createRegistrationDriver();
      // 7
      const state = await call('account_state', {}).catch(() => 'Finished');
      const has = await call<boolean>('has_account', {}).catch(() => false);
      const tag = R.accountStateTag(state);
      if (has && tag === 'Finished') void postAccountStart();
      else if (!has && getLocal(KEYS.guestMode) === '1') void guestStart();
      // 8
      await Promise.all([
        R.refreshAccount(), R.refreshRoster(), R.refreshUnified(), R.refreshFriendsStore(), R.refreshSettings(), R.refreshHistory(),
        R.refreshClipboard(), R.refreshGroups(), R.refreshGroupSends(),
      ]);
      // 9
      if (S.account.get().mode === 'loading') S.account.update((a) => ({ ...a, mode: 'undecided' }));
      // 10
      if (S.account.get().revoked) void handleRevoked(S.account.get().revokedBy);
      // 11
      void R.refreshRequests();
      void R.refreshMailbox();
      void R.refreshGroups(true);
      void R.refreshServerRoster();
      void R.refreshFirewall();
      // 12
      setInterval(async () => {
        if (!S.account.get().hasAccount) return;
        try {
          const link: any = await call('server_link_status', {});
          const connected = Boolean(link?.server_live) && !link?.revoked;
          if (connected !== S.account.get().serverConnected) S.account.update((a) => ({ ...a, serverConnected: connected }));
        } catch {
          // the next tick tries again
        }
      }, timings.serverLinkPollMs);
    } catch (err) {
      console.warn('[newui-backend] boot failed:', err);
      S.account.update((a) => (a.mode === 'loading' ? { ...a, mode: 'undecided' } : a));
    }
  })();
  return booted;
}

void journalDebug;
