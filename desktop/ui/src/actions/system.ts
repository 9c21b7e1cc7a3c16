// The operating system: permissions, notifications, and what the desktop does not do.
import { call } from '../journal';
import { ActionError } from './errors';

export const permissionActions = {
  async permissionRows(): Promise<{ key: string; status: string }[]> {
    const rows: any[] = await call('permission_status', {});
    return (Array.isArray(rows) ? rows : []).filter((r) => r?.status !== 'unsupported');
  },
  resolvePermission: (pane: string) => call('open_system_settings', { pane }),
  notify: (item: { kind: string; tag: string; title: string; body: string }) => call('os_notify', item),
};

export const platformGapActions = {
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
