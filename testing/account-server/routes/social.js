// Friends, friend requests, blocks, per-friend device access lists and the
// friend keys bundle. Every route is signed by a device of the caller's
// account: in the headers without a body, in the body otherwise.

import { ApiError, badRequest } from '../lib/api_error.js';
import { signingAccount } from '../lib/auth.js';
import { encodeBase64, isIdHex } from '../lib/encoding.js';
import { readRecord } from '../lib/records.js';
import { findAccount } from './accounts.js';

const usernameOf = (account) => [...account.handles.values()].find((h) => h.kind === 'username')?.handle ?? '';

function accountArg(text, what) {
  if (!isIdHex(text)) throw badRequest(`${what} must be 64 lower-case hex characters`);
  return text;
}

// One frame to every registered device of the account; an offline device
// learns the change from its next listing instead.
function pushToAccount(state, accountId, frame) {
  const account = state.accounts.get(accountId);
  if (!account) return;
  for (const deviceId of account.devices.keys()) state.signalHub.push(deviceId, { v: 1, ...frame });
}

function blockedBy(state, a, b) {
  return state.blocks.get(a)?.has(b) ?? false;
}

// POST /api/v1/friends/request {"to_account"}.
function sendRequest(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'friend request', { to_account: 'text' }, 'ignore');
  const to = findAccount(ctx.state, accountArg(b.to_account, '"to_account"'));
  if (to === account) throw badRequest('friend request: an account cannot befriend itself');
  if (blockedBy(ctx.state, to.id, account.id)) return {};  // a blocked sender is not told
  const list = ctx.state.friendRequests.get(to.id) ?? [];
  if (!list.some((r) => r.from_account === account.id)) {
    list.push({ from_account: account.id, from_handle: usernameOf(account), created_at: ctx.state.now() });
  }
  ctx.state.friendRequests.set(to.id, list);
  pushToAccount(ctx.state, to.id, { t: 'friend_request', from_account: account.id });
  return {};
}

// GET /api/v1/friends/requests: the requests waiting for the caller's account.
function listRequests(ctx) {
  const { account } = signingAccount(ctx, 'H');
  return { requests: ctx.state.friendRequests.get(account.id) ?? [] };
}

// POST /api/v1/friends/respond {"from_account", "accept"}.
function respond(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'friend response', { from_account: 'text', accept: 'any' }, 'ignore');
  if (typeof b.accept !== 'boolean') throw badRequest('friend response: "accept" must be a boolean');
  const list = ctx.state.friendRequests.get(account.id) ?? [];
  const i = list.findIndex((r) => r.from_account === b.from_account);
  if (i < 0) throw new ApiError(404, 'not_found', `no request from ${b.from_account}`);
  list.splice(i, 1);
  if (b.accept) {
    ctx.state.friendsOf(account.id).add(b.from_account);
    ctx.state.friendsOf(b.from_account).add(account.id);
    pushToAccount(ctx.state, b.from_account, { t: 'friend_accepted', account: account.id });
  }
  return {};
}

// GET /api/v1/friends.
function listFriends(ctx) {
  const { account } = signingAccount(ctx, 'H');
  const friends = [...ctx.state.friendsOf(account.id)].map((id) => {
    const other = ctx.state.accounts.get(id);
    return { account: id, username: other ? usernameOf(other) : '' };
  });
  return { friends };
}

// DELETE /api/v1/friends/{acct}.
function removeFriend(ctx) {
  const { account } = signingAccount(ctx, 'H');
  if (!ctx.state.friendsOf(account.id).delete(ctx.params.acct)) {
    throw new ApiError(404, 'not_found', `${ctx.params.acct} is not a friend`);
  }
  ctx.state.friendsOf(ctx.params.acct).delete(account.id);
  pushToAccount(ctx.state, ctx.params.acct, { t: 'friend_removed', account: account.id });
  return {};
}

// POST /api/v1/blocks {"account"}.
function block(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'block', { account: 'text' }, 'ignore');
  accountArg(b.account, '"account"');
  if (!ctx.state.blocks.has(account.id)) ctx.state.blocks.set(account.id, new Set());
  ctx.state.blocks.get(account.id).add(b.account);
  ctx.state.friendsOf(account.id).delete(b.account);
  ctx.state.friendsOf(b.account).delete(account.id);
  return {};
}

// DELETE /api/v1/blocks/{acct}.
function unblock(ctx) {
  const { account } = signingAccount(ctx, 'H');
  if (!ctx.state.blocks.get(account.id)?.delete(ctx.params.acct)) {
    throw new ApiError(404, 'not_found', `${ctx.params.acct} is not blocked`);
  }
  return {};
}

// PUT /api/v1/friends/{acct}/device-acl {"device_ids": [...]}.
function putAcl(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'device ACL', { device_ids: 'array' }, 'ignore');
  if (!b.device_ids.every(isIdHex)) throw badRequest('device ACL: every device id must be 64 lower-case hex characters');
  ctx.state.deviceAcls.set(`${account.id}/${ctx.params.acct}`, [...b.device_ids]);
  return {};
}

// GET /api/v1/friends/{acct}/device-acl.
function getAcl(ctx) {
  const { account } = signingAccount(ctx, 'H');
  return { device_ids: ctx.state.deviceAcls.get(`${account.id}/${ctx.params.acct}`) ?? [] };
}

// GET /api/v1/friends/{acct}/keys: what a device needs to trust the account's devices.
function friendKeys(ctx) {
  signingAccount(ctx, 'H');
  const other = findAccount(ctx.state, ctx.params.acct);
  const reply = {
    account_pubkey: encodeBase64(other.currentKey()),
    roster_version: other.rosterVersion,
    devices: [...other.devices.values()].map((d) => d.cert),
    revocations: other.revocations,
    x25519_fields: [...other.fields.values()].filter((f) => f.field.startsWith('x25519.')).map((f) => ({
      field: f.field, value: f.value, writer: f.writer, ts: f.updated_at,
    })),
    genesis_pubkey: encodeBase64(other.genesis),
    key_chain: other.chain.links,
  };
  if (other.resetInto) reply.reset_into = other.resetInto;
  return reply;
}

export const socialRoutes = [
  ['POST /api/v1/friends/request', sendRequest],
  ['GET /api/v1/friends/requests', listRequests],
  ['POST /api/v1/friends/respond', respond],
  ['GET /api/v1/friends', listFriends],
  ['DELETE /api/v1/friends/:acct', removeFriend],
  ['POST /api/v1/blocks', block],
  ['DELETE /api/v1/blocks/:acct', unblock],
  ['PUT /api/v1/friends/:acct/device-acl', putAcl],
  ['GET /api/v1/friends/:acct/device-acl', getAcl],
  ['GET /api/v1/friends/:acct/keys', friendKeys],
];
