// Presence pings, transfer offers, push registration and wake, and share links.

import crypto from 'node:crypto';

import { mailboxReceiptsOf } from './mailbox.js';
import { ApiError, badRequest } from '../lib/api_error.js';
import { signingAccount } from '../lib/auth.js';
import { decodeBase64Strict, isIdHex, sha256Hex } from '../lib/encoding.js';
import { readRecord } from '../lib/records.js';

// A device that pinged this recently counts as online.
const kOnlineSecs = 60;
// Unanswered offers older than this are no longer handed out by a ping.
const kOfferListSecs = 600;
// The longest LAN candidate text the server keeps.
const kLanCandidateCap = 256;
const kShareTtlSecs = 7 * 24 * 3600;

const online = (state, deviceId) => {
  const p = state.presence.get(deviceId);
  return p !== undefined && state.now() - p.at <= kOnlineSecs;
};

// POST /api/v1/presence/ping {"lan_candidate"?}: everything waiting for this device.
function ping(ctx) {
  const { account, deviceId } = signingAccount(ctx, 'B');
  const body = ctx.json();
  if ('lan_candidate' in body && decodeBase64Strict(body.lan_candidate) === null) {
    throw badRequest('presence ping: "lan_candidate" must be standard base64');
  }
  const state = ctx.state;
  // A ping without a candidate keeps the device's latest one.
  const earlier = state.presence.get(deviceId)?.lan_candidate;
  const candidate = typeof body.lan_candidate === 'string' && body.lan_candidate.length <= kLanCandidateCap
    ? body.lan_candidate : earlier;
  state.presence.set(deviceId, { at: state.now(), lan_candidate: candidate });
  const own = [...account.devices.keys()].filter((d) => !account.revokedIds.has(d));
  const lan = {};
  for (const d of own) {
    const c = state.presence.get(d)?.lan_candidate;
    if (d !== deviceId && c !== undefined) lan[d] = c;
  }
  const friendPresence = [...state.friendsOf(account.id)].map((id) => {
    const friend = state.accounts.get(id);
    const devices = friend ? [...friend.devices.keys()].filter((d) => online(state, d)) : [];
    return { account: id, online: devices.length > 0, online_devices: devices };
  });
  const offers = [...state.offers.values()].filter((o) => o.to_account === account.id && o.status === 'pending' &&
    o.from_device !== deviceId && state.now() - o.created_at <= kOfferListSecs);
  const mailbox = [...state.mailbox.values()].filter((m) => m.to_account === account.id && (m.to_device === deviceId || m.to_device === '') && m.finalized && !m.completed);
  return {
    pending_offers: offers.map((o) => ({
      offer_id: o.offer_id, from_account: o.from_account, routing: o.routing, sealed_payload: o.sealed_payload,
      total_size: o.total_size,
    })),
    friend_presence: friendPresence,
    mailbox_notify: mailbox.map((m) => ({ item_id: m.item.item_id, from_account: m.item.from_account, size_bytes: m.item.size_bytes })),
    friend_requests: (state.friendRequests.get(account.id) ?? []).map((r) => r.from_account),
    sent_receipts: mailboxReceiptsOf(state, account.id),
    roster_version: account.rosterVersion,
    online_devices: own.filter((d) => online(state, d)),
    lan_candidates: lan,
  };
}

// POST /api/v1/transfer/offers {"to_account", "routing", "total_size", "sealed_payload"}.
function createOffer(ctx) {
  const { account, deviceId } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'transfer offer', {
    to_account: 'text', routing: 'object', total_size: 'i64', sealed_payload: 'text',
  }, 'ignore');
  if (!isIdHex(b.to_account)) throw badRequest('transfer offer: "to_account" must be 64 lower-case hex characters');
  if (decodeBase64Strict(b.sealed_payload) === null) throw badRequest('transfer offer: "sealed_payload" must be standard base64');
  const state = ctx.state;
  if (b.to_account !== account.id && !state.friendsOf(account.id).has(b.to_account)) {
    throw new ApiError(403, 'not_friends', 'offers go only to the own account or a friend');
  }
  const reachable = recipientOnline(state, b.to_account, deviceId);
  const offer = {
    offer_id: state.newId('offer'), from_account: account.id, from_device: deviceId, to_account: b.to_account,
    routing: b.routing, total_size: b.total_size, sealed_payload: b.sealed_payload,
    status: 'pending', created_at: state.now(), calls: [],
  };
  state.offers.set(offer.offer_id, offer);
  return { offer_id: offer.offer_id, status: reachable ? 'pending' : 'receiver_unreachable' };
}

// Whether a device of the account other than `exceptDevice` is online.
function recipientOnline(state, accountId, exceptDevice) {
  const recipient = state.accounts.get(accountId);
  return recipient !== undefined &&
    [...recipient.devices.keys()].some((d) => d !== exceptDevice && !recipient.revokedIds.has(d) && online(state, d));
}

// An unanswered offer reads "receiver_unreachable" while none of its
// recipient's devices is online.
const offerStatusNow = (state, o) =>
  (o.status === 'pending' && !recipientOnline(state, o.to_account, o.from_device) ? 'receiver_unreachable' : o.status);

function findOffer(ctx) {
  const o = ctx.state.offers.get(ctx.params.offer);
  if (!o) throw new ApiError(404, 'offer_not_found', `no offer ${ctx.params.offer}`);
  return o;
}

// GET /api/v1/transfer/offers/{offer}/status: for the sender.
function offerStatus(ctx) {
  const { account } = signingAccount(ctx, 'H');
  const o = findOffer(ctx);
  if (o.from_account !== account.id) throw new ApiError(404, 'offer_not_found', `no offer ${ctx.params.offer}`);
  o.calls.push('status');
  const status = offerStatusNow(ctx.state, o);
  return o.responded_by ? { status, responded_by: o.responded_by } : { status };
}

// POST /api/v1/transfer/offers/{offer}/respond {"accept"}: for the addressee.
function respondOffer(ctx) {
  const { account, deviceId } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'offer response', { accept: 'any' }, 'ignore');
  if (typeof b.accept !== 'boolean') throw badRequest('offer response: "accept" must be a boolean');
  const o = findOffer(ctx);
  if (o.to_account !== account.id || deviceId === o.from_device) {
    throw new ApiError(404, 'offer_not_found', `no offer ${ctx.params.offer}`);
  }
  o.calls.push(b.accept ? 'accept' : 'decline');
  if (o.responded_by) throw new ApiError(409, 'already_answered', 'the offer was answered already');
  o.status = b.accept ? 'accepted' : 'declined';
  o.responded_by = deviceId;
  return {};
}

// DELETE /api/v1/transfer/offers/{offer}: for the sender.
function cancelOffer(ctx) {
  const { account } = signingAccount(ctx, 'H');
  const o = findOffer(ctx);
  if (o.from_account !== account.id) throw new ApiError(404, 'offer_not_found', `no offer ${ctx.params.offer}`);
  // Kept, so that a test can read the cancel back from GET /_test/offers.
  o.calls.push('delete');
  o.status = 'cancelled';
  return {};
}

function registerPush(ctx) {
  const { deviceId } = signingAccount(ctx, 'B');
  ctx.state.push.set(deviceId, ctx.json());
  return {};
}

function unregisterPush(ctx) {
  const { deviceId } = signingAccount(ctx, 'B');
  ctx.state.push.delete(deviceId);
  return {};
}

// POST /api/v1/push/wake {"kind"}.
function pushWake(ctx) {
  const { account, deviceId } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'push wake', { kind: 'text' }, 'ignore');
  ctx.state.wakes.push({ account: account.id, device: deviceId, kind: b.kind });
  return {};
}

const kBase58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

function newShareId(state) {
  for (;;) {
    const id = [...crypto.randomBytes(8)].map((b) => kBase58[b % kBase58.length]).join('');
    if (!state.shares.has(id)) return id;
  }
}

// POST /api/share: a share link with the caller's own members kept as given;
// "blob_sizes" fixes the length of each blob.
function createShare(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const body = ctx.json();
  if (!Array.isArray(body.blob_sizes) || !body.blob_sizes.every((n) => Number.isSafeInteger(n) && n >= 0))
    throw badRequest('share: "blob_sizes" must be an array of sizes');
  const share = { share_id: newShareId(ctx.state), owner: account.id, body, blobs: new Map(), complete: false };
  ctx.state.shares.set(share.share_id, share);
  return { share_id: share.share_id, expires_at: ctx.state.now() + kShareTtlSecs };
}

function ownShare(ctx, account) {
  const s = ctx.state.shares.get(ctx.params.share);
  if (!s || s.owner !== account.id) throw new ApiError(404, 'not_found', `no share ${ctx.params.share}`);
  return s;
}

// PUT /api/share/{share}/blob/{n}: header-signed over a contract whose body
// digest is the SHA-256 of the bytes, so the signature covers the blob.
function putBlob(ctx) {
  if (!/^(?:0|[1-9][0-9]*)$/.test(ctx.params.n)) throw badRequest('share blob: the blob number must be decimal');
  const { account } = signingAccount(ctx, 'H', sha256Hex(ctx.bytes));
  const share = ownShare(ctx, account);
  const want = share.body.blob_sizes[Number(ctx.params.n)];
  if (want === undefined) throw badRequest(`share blob: no blob ${ctx.params.n}`);
  if (ctx.bytes.length !== want) throw badRequest(`share blob: ${ctx.bytes.length} bytes, expected ${want}`);
  share.blobs.set(ctx.params.n, Buffer.from(ctx.bytes));
  return {};
}

function completeShare(ctx) {
  const { account } = signingAccount(ctx, 'B');
  ownShare(ctx, account).complete = true;
  return {};
}

function deleteShare(ctx) {
  const { account } = signingAccount(ctx, 'H');
  ownShare(ctx, account);
  ctx.state.shares.delete(ctx.params.share);
  return {};
}

// What a person opening a share link gets from the server, without an
// account: the link names the share, and the password is checked here against
// the verifier the creating device stored (SHA-256 of the password key's
// first half). A wrong password, a revoked or unfinished share and one that
// never was are one refusal, so the reply tells a guesser nothing.
const shareUnavailable = () => new ApiError(404, 'not_found', 'this share cannot be opened');

function openableShare(ctx) {
  const s = ctx.state.shares.get(ctx.params.share);
  if (!s || !s.complete) throw shareUnavailable();
  return s;
}

// GET /s/{share}: what deriving the password key needs.
function shareLanding(ctx) {
  const { body } = openableShare(ctx);
  return { share_id: ctx.params.share, salt: body.salt, chunk_size: body.chunk_size, blob_sizes: body.blob_sizes };
}

// POST /s/{share}/open {"proof": base64 of the password key's first half}:
// the wrapped content key, the sealed manifest and every blob (base64).
function openShare(ctx) {
  const s = openableShare(ctx);
  const proof = decodeBase64Strict(ctx.json().proof ?? '');
  if (proof === null) throw badRequest('share open: "proof" must be standard base64');
  const digest = crypto.createHash('sha256').update(proof).digest();
  const want = decodeBase64Strict(s.body.verifier ?? '');
  if (want === null || want.length !== digest.length || !crypto.timingSafeEqual(digest, want)) throw shareUnavailable();
  return {
    wrapped_k: s.body.wrapped_k, sealed_manifest: s.body.sealed_manifest,
    blobs: s.body.blob_sizes.map((_, n) => (s.blobs.get(String(n)) ?? Buffer.alloc(0)).toString('base64')),
  };
}

// GET /_test/offers: every offer with the calls made on it, and the wakes.
function testOffers(ctx) {
  return {
    offers: [...ctx.state.offers.values()].map((o) => ({
      offer_id: o.offer_id, from_account: o.from_account, from_device: o.from_device, to_account: o.to_account,
      status: offerStatusNow(ctx.state, o), responded_by: o.responded_by ?? null, calls: o.calls,
    })),
    wakes: ctx.state.wakes,
  };
}

// GET /_test/shares/{share}: what the server keeps of a share, blobs in base64.
function testShare(ctx) {
  const s = ctx.state.shares.get(ctx.params.share);
  if (!s) throw new ApiError(404, 'not_found', `no share ${ctx.params.share}`);
  return {
    share_id: s.share_id, owner: s.owner, complete: s.complete, record: s.body,
    blobs: Object.fromEntries([...s.blobs.entries()].map(([n, b]) => [n, b.toString('base64')])),
  };
}

// Under /_test/: the control API's.
export const presenceControlRoutes = [['GET /_test/offers', testOffers], ['GET /_test/shares/:share', testShare]];

export const presenceRoutes = [
  ['POST /api/v1/presence/ping', ping],
  ['POST /api/v1/transfer/offers', createOffer],
  ['GET /api/v1/transfer/offers/:offer/status', offerStatus],
  ['POST /api/v1/transfer/offers/:offer/respond', respondOffer],
  ['DELETE /api/v1/transfer/offers/:offer', cancelOffer],
  ['POST /api/v1/push/register', registerPush],
  ['DELETE /api/v1/push/register', unregisterPush],
  ['POST /api/v1/push/wake', pushWake],
  ['POST /api/share', createShare],
  ['PUT /api/share/:share/blob/:n', putBlob],
  ['POST /api/share/:share/complete', completeShare],
  ['DELETE /api/share/:share', deleteShare],
  ['GET /s/:share', shareLanding],
  ['POST /s/:share/open', openShare],
];
