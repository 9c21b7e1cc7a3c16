// Friends: requests, blocking, their devices and per-friend settings.
import { call } from '../journal';
import * as R from '../state/refresh';
import * as S from '../state/stores';
import { convergeFriends } from '../state/boot';
import { server, sp } from './common';

export const friendActions = {
  addFriend: async (handleOrUsername: string) => {
    await sp();
    const r = await server(() => call('send_friend_request', { handleOrUsername }));
    await R.refreshFriendsStore();
    return r;
  },
  respondFriendRequest: async (accountId: string, accept: boolean) => {
    await sp();
    await server(() => call('respond_friend_request', { accountId, accept }));
    // A friend just accepted is pinned without a name: the converge with the
    // server's listing writes their handle in, so the list names them.
    await Promise.all([accept ? convergeFriends(true) : R.refreshFriendsStore(), R.refreshRequests()]);
  },
  removeFriend: async (accountId: string) => {
    await server(() => call('unfriend', { accountId }));
    await R.refreshFriendsStore();
  },
  blockFriend: async (accountId: string) => {
    // Named before the call: the friend-change event it raises can drop the row first.
    const f = S.friends.get().friends.find((x) => x.account === accountId);
    await server(() => call('block_user', { accountId }));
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
};
