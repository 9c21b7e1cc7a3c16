// Settings: the download folder, switches, app PIN, UI flags and storage.
import { call } from '../journal';
import { host } from '../bridge';
import { KEYS, setLocal } from '../state/local';
import * as R from '../state/refresh';
import * as S from '../state/stores';
import { ActionError } from './errors';

const setUiFlagKey = /^[a-z0-9][a-z0-9.\-]{0,63}$/;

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

export const settingsActions = {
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
  async setUiFlag(key: string, value: boolean): Promise<void> {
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
};
