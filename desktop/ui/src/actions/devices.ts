// The profile and this account's devices: names and avatars.
import { call } from '../journal';
import { KEYS, setLocal } from '../state/local';
import * as R from '../state/refresh';
import { deviceIdOf } from './common';

export const deviceActions = {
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
};
