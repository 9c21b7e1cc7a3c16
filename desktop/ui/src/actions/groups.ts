// Groups: creating, editing, leaving and sending to them.
import { call } from '../journal';
import * as R from '../state/refresh';
import { describe } from './send';
import { server, sp } from './common';

export const groupActions = {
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
};
