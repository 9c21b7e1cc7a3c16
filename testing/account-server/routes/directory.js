// Handles (e-mail addresses and user names), one-time codes, the directory
// lookup, the recovery escrow and the account reset.
//
// The account-key proofs sign the canonical JSON of {"account_id", "handle",
// "purpose", "v": 1}; the primary-handle proof has the purpose "set_primary"
// and adds "ts" with "v": 2. The
// lookup is header-signed over a contract of its own: "v" 2 and the query as
// {"handle": ...}.

import { ApiError, badRequest, notFound, unauthorized } from '../lib/api_error.js';
import { readSignatureHeaders, requireAccountProof, requireSigned, signingAccount } from '../lib/auth.js';
import { canonicalJson } from '../lib/canonical_json.js';
import { decodeBase64Strict, encodeBase64, sha256Hex } from '../lib/encoding.js';
import { isUsablePublicKey } from '../lib/ed25519.js';
import { isJsonObject } from '../lib/json.js';
import { sendOtp, takeOtp } from '../lib/otp.js';
import { readDeviceCert, readRecord } from '../lib/records.js';
import { Account } from '../lib/state.js';
import { findAccount, verifyDeviceCert } from './accounts.js';

const kPlainPurposes = new Set(['verify', 'recovery', 'reset']);
const kAccountPurposes = new Set(['delete_account', 'change_primary', 'remove_handle']);

const handleKind = (handle) => (handle.includes('@') ? 'email' : 'username');

// A body that carries an account-key proof: 401 before its shape when "sig" is missing.
function proofBody(ctx, name, members) {
  const body = ctx.json();
  if (!isJsonObject(body)) throw badRequest(`${name}: expected a JSON object`);
  if (!('sig' in body)) throw unauthorized(`${name} has no "sig"`);
  return readRecord(body, name, members);
}

// POST /api/v1/otp/request: {"handle", "purpose"} for "verify", "recovery" and
// "reset"; {"account_id", "handle", "purpose", "sig"} for the other three.
function requestOtp(ctx) {
  const body = ctx.json();
  if (!isJsonObject(body) || typeof body.purpose !== 'string') throw badRequest('otp request: "purpose" must be a string');
  if (kPlainPurposes.has(body.purpose)) {
    readRecord(body, 'otp request', { handle: 'text', purpose: 'text' });
  } else if (kAccountPurposes.has(body.purpose)) {
    const b = proofBody(ctx, 'otp request', { account_id: 'text', handle: 'text', purpose: 'text', sig: 'text' });
    const account = findAccount(ctx.state, b.account_id);
    requireAccountProof(account, { account_id: account.id, handle: b.handle, purpose: b.purpose, v: 1 }, b.sig);
  } else {
    throw badRequest(`otp request: unknown purpose ${body.purpose}`);
  }
  sendOtp(ctx.state, body.handle, body.purpose);
  return {};
}

// POST /api/v1/otp/verify {"account_id", "code", "handle", "sig"}: the handle
// becomes the account's (the first one its primary).
function verifyOtp(ctx) {
  const b = proofBody(ctx, 'otp verify', { account_id: 'text', code: 'text', handle: 'text', sig: 'text' });
  const account = findAccount(ctx.state, b.account_id);
  requireAccountProof(account, { account_id: account.id, handle: b.handle, purpose: 'verify', v: 1 }, b.sig);
  takeOtp(ctx.state, [b.handle], 'verify', b.code);
  const owner = ctx.state.accountOfHandle(b.handle);
  if (owner && owner !== account) owner.handles.delete(b.handle);
  account.handles.set(b.handle, { handle: b.handle, kind: handleKind(b.handle), primary: account.handles.size === 0 });
  return {};
}

// GET /api/v1/directory/resolve?handle=H, header-signed over the lookup contract.
function resolveHandle(ctx) {
  const h = readSignatureHeaders(ctx.headers);
  const handle = ctx.query.get('handle');
  if (handle === null || [...ctx.query.keys()].length !== 1) throw badRequest('resolve: exactly the query "handle" is needed');
  const tries = ctx.state.registrationsOf(h.deviceId).filter(({ account }) => !account.revokedIds.has(h.deviceId)).map(
    ({ account, device }) => ({
      pubkey: device.pubkey,
      message: canonicalJson({
        account_id: account.id, body_sha256: '', method: 'GET', path: ctx.path, query: { handle }, ts: h.ts, v: 2,
      }),
    }));
  if (tries.length === 0) throw new ApiError(401, 'unknown_device', 'unknown device');
  requireSigned(ctx.state, tries, h.sig, h.ts);
  const owner = ctx.state.accountOfHandle(handle);
  if (!owner) throw new ApiError(404, 'handle_not_verified', `no account holds ${handle}`);
  return { account_id: owner.id };
}

// POST /api/v1/directory/primary {"account_id", "code", "handle", "sig", "ts"}.
function setPrimary(ctx) {
  const b = proofBody(ctx, 'primary handle', { account_id: 'text', code: 'text', handle: 'text', sig: 'text', ts: 'i64' });
  const account = findAccount(ctx.state, b.account_id);
  requireAccountProof(account, { account_id: account.id, handle: b.handle, purpose: 'set_primary', ts: b.ts, v: 2 }, b.sig);
  if (!account.handles.has(b.handle)) throw new ApiError(404, 'handle_not_verified', `${b.handle} is not the account's`);
  takeOtp(ctx.state, [b.handle], 'change_primary', b.code);
  for (const h of account.handles.values()) h.primary = h.handle === b.handle;
  return {};
}

// POST /api/v1/directory/remove {"account_id", "code", "handle", "sig"}.
function removeHandle(ctx) {
  const b = proofBody(ctx, 'handle removal', { account_id: 'text', code: 'text', handle: 'text', sig: 'text' });
  const account = findAccount(ctx.state, b.account_id);
  requireAccountProof(account, { account_id: account.id, handle: b.handle, purpose: 'remove_handle', v: 1 }, b.sig);
  if (!account.handles.has(b.handle)) throw new ApiError(404, 'handle_not_verified', `${b.handle} is not the account's`);
  takeOtp(ctx.state, [b.handle], 'remove_handle', b.code);
  account.handles.delete(b.handle);
  return {};
}

// POST /api/v1/username/claim {"account_id", "handle", "sig"}.
function claimUsername(ctx) {
  const b = proofBody(ctx, 'username claim', { account_id: 'text', handle: 'text', sig: 'text' });
  const account = findAccount(ctx.state, b.account_id);
  requireAccountProof(account, { account_id: account.id, handle: b.handle, purpose: 'claim_username', v: 1 }, b.sig);
  if (!/^[a-z0-9._-]{1,32}$/.test(b.handle)) throw new ApiError(400, 'username_invalid', `not a user name: ${b.handle}`);
  const owner = ctx.state.accountOfHandle(b.handle);
  if (owner && owner !== account) throw new ApiError(409, 'username_taken', `${b.handle} is taken`);
  account.handles.set(b.handle, { handle: b.handle, kind: 'username', primary: account.handles.size === 0 });
  return {};
}

// The most the server keeps for one escrow.
const kEscrowCapBytes = 4096;

// PUT /api/v1/recovery/escrow {"account_id", "blob", "blob_version", "device_id", "ts", "sig"}.
function putEscrow(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const body = readRecord(ctx.json(), 'recovery escrow', { account_id: 'text', blob: 'text', blob_version: 'i64' }, 'ignore');
  if (body.account_id !== account.id) throw badRequest('recovery escrow: "account_id" is not the signing device\'s account');
  const blob = decodeBase64Strict(body.blob);
  if (blob === null) throw badRequest('recovery escrow: "blob" is not standard base64');
  if (blob.length > kEscrowCapBytes) throw new ApiError(413, 'too_large', `recovery escrow exceeds ${kEscrowCapBytes} bytes`);
  if (account.escrow && BigInt(body.blob_version) <= BigInt(account.escrow.blob_version)) {
    throw new ApiError(409, 'stale_version', `escrow version ${body.blob_version} is not newer than ${account.escrow.blob_version}`);
  }
  account.escrow = { blob: body.blob, blob_version: body.blob_version };
  return {};
}

// POST /api/v1/recovery/fetch {"handle", "otp_code"}: the escrow of the handle's account.
function fetchEscrow(ctx) {
  const b = readRecord(ctx.json(), 'recovery fetch', { handle: 'text', otp_code: 'text' });
  takeOtp(ctx.state, [b.handle], 'recovery', b.otp_code);
  const account = ctx.state.accountOfHandle(b.handle);
  if (!account?.escrow) throw new ApiError(404, 'escrow_not_found', `no escrow for ${b.handle}`);
  return { account_id: account.id, blob: account.escrow.blob, blob_version: account.escrow.blob_version };
}

// POST /api/v1/accounts/reset {"account_pubkey", "device", "escrow", "handle",
// "otp_code"}: a new account under the new key takes the handle over; the old
// one points at it.
function resetAccount(ctx) {
  const b = readRecord(ctx.json(), 'account reset', {
    account_pubkey: 'text', device: 'object', escrow: 'object', handle: 'text', otp_code: 'text',
  });
  readRecord(b.escrow, 'escrow', { blob: 'text', blob_version: 'i64' });
  const key = decodeBase64Strict(b.account_pubkey);
  if (key === null || key.length !== 32 || !isUsablePublicKey(key)) throw badRequest('"account_pubkey" is not a usable key');
  const old = ctx.state.accountOfHandle(b.handle);
  if (!old) throw new ApiError(404, 'handle_not_verified', `no account holds ${b.handle}`);
  takeOtp(ctx.state, [b.handle], 'reset', b.otp_code);
  const id = sha256Hex(key);
  if (ctx.state.accounts.has(id)) throw new ApiError(409, 'account_exists', 'that key already names an account');
  const fresh = new Account(key);
  const cert = readDeviceCert(b.device);
  const pubkey = verifyDeviceCert(fresh, cert);
  fresh.devices.set(cert.payload.device_id, { cert, pubkey, enrolledAt: BigInt(cert.payload.enrolled_at) });
  fresh.rosterVersion = 1;
  fresh.escrow = { blob: b.escrow.blob, blob_version: b.escrow.blob_version };
  const moved = old.handles.get(b.handle);
  old.handles.delete(b.handle);
  fresh.handles.set(b.handle, { ...moved, primary: true });
  old.resetInto = { account_id: id, pubkey: encodeBase64(key), at: ctx.state.now() };
  ctx.state.accounts.set(id, fresh);
  return { account_id: id };
}

export const directoryRoutes = [
  ['POST /api/v1/otp/request', requestOtp],
  ['POST /api/v1/otp/verify', verifyOtp],
  ['GET /api/v1/directory/resolve', resolveHandle],
  ['POST /api/v1/directory/primary', setPrimary],
  ['POST /api/v1/directory/remove', removeHandle],
  ['POST /api/v1/username/claim', claimUsername],
  ['PUT /api/v1/recovery/escrow', putEscrow],
  ['POST /api/v1/recovery/fetch', fetchEscrow],
  ['POST /api/v1/accounts/reset', resetAccount],
];
