// Groups: a named set of accounts that its owner keeps. The creator owns the
// group and is its first member; members are listed in the order they joined.

import crypto from 'node:crypto';

import { ApiError, badRequest } from '../lib/api_error.js';
import { signingAccount } from '../lib/auth.js';
import { isIdHex } from '../lib/encoding.js';
import { readRecord } from '../lib/records.js';

function groupOf(ctx) {
  const g = ctx.state.groups.get(ctx.params.group);
  if (!g) throw new ApiError(404, 'not_found', `no group ${ctx.params.group}`);
  return g;
}

function ownGroup(ctx, account) {
  const g = groupOf(ctx);
  if (g.owner !== account.id) throw new ApiError(403, 'forbidden', 'only the owner changes a group');
  return g;
}

function listGroups(ctx) {
  const { account } = signingAccount(ctx, 'H');
  const groups = [...ctx.state.groups.values()].filter((g) => g.owner === account.id || g.members.includes(account.id));
  return { groups };
}

function createGroup(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'group', { name: 'text' }, 'ignore');
  const id = crypto.randomBytes(16).toString('hex');
  const g = { group_id: id, name: b.name, owner: account.id, created_at: ctx.state.now(), members: [account.id] };
  ctx.state.groups.set(g.group_id, g);
  return g;
}

function updateGroup(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'group', { name: 'text' }, 'ignore');
  ownGroup(ctx, account).name = b.name;
  return {};
}

function deleteGroup(ctx) {
  const { account } = signingAccount(ctx, 'H');
  ownGroup(ctx, account);
  ctx.state.groups.delete(ctx.params.group);
  return {};
}

function addMember(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'group member', { account: 'text' }, 'ignore');
  if (!isIdHex(b.account)) throw badRequest('group member: "account" must be 64 lower-case hex characters');
  const g = ownGroup(ctx, account);
  if (!g.members.includes(b.account)) g.members.push(b.account);
  return {};
}

// The owner removes anyone but itself; a member removes itself (leaves).
function removeMember(ctx) {
  const { account } = signingAccount(ctx, 'H');
  const g = ctx.params.acct === account.id ? groupOf(ctx) : ownGroup(ctx, account);
  if (g.owner === ctx.params.acct) throw new ApiError(403, 'forbidden', 'the owner cannot leave its group');
  const i = g.members.indexOf(ctx.params.acct);
  if (i < 0) throw new ApiError(404, 'not_found', `${ctx.params.acct} is not a member`);
  g.members.splice(i, 1);
  return {};
}

export const groupRoutes = [
  ['GET /api/v1/groups', listGroups],
  ['POST /api/v1/groups', createGroup],
  ['PUT /api/v1/groups/:group', updateGroup],
  ['DELETE /api/v1/groups/:group', deleteGroup],
  ['POST /api/v1/groups/:group/members', addMember],
  ['DELETE /api/v1/groups/:group/members/:acct', removeMember],
];
