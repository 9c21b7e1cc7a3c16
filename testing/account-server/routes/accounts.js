// Accounts, their devices, the roster and the key chain.

import { accountReset, ApiError, badRequest, badSignature, certInvalid, deviceRevoked, unauthorized, unknownAccount } from '../lib/api_error.js';
import { takeOtp } from '../lib/otp.js';
import { isJsonObject } from '../lib/json.js';
import { accountDevice, bodyDigest, readBodySignature, readSignatureHeaders, requestContract, requireSigned } from '../lib/auth.js';
import { canonicalJson } from '../lib/canonical_json.js';
import { decodeBase64Strict, encodeBase64, sha256Hex } from '../lib/encoding.js';
import { isUsablePublicKey, verifyStrict } from '../lib/ed25519.js';
import { checkNextLink } from '../lib/key_chain.js';
import { readDeviceCert, readRecord } from '../lib/records.js';
import { Account } from '../lib/state.js';

export function findAccount(state, acct) {
  const account = state.accounts.get(acct);
  if (!account) throw unknownAccount(acct);
  return account;
}

// POST /api/v1/accounts {"account_pubkey": base64}. Creating an account that
// exists answers its id again and changes nothing.
function createAccount(ctx) {
  const body = readRecord(ctx.json(), 'create account', { account_pubkey: 'text' });
  const key = decodeBase64Strict(body.account_pubkey);
  if (key === null || key.length !== 32) throw badRequest('"account_pubkey" must be the standard base64 of 32 bytes');
  if (!isUsablePublicKey(key)) throw badRequest('"account_pubkey" is small-order or not a curve point');
  const id = sha256Hex(key);
  if (!ctx.state.accounts.has(id)) ctx.state.accounts.set(id, new Account(key));
  return { account_id: id };
}

// Checks a DeviceCert against the account's current key, in the order the
// clients check served certificates; returns the device's public key.
export function verifyDeviceCert(account, cert, key = account.currentKey()) {
  const p = cert.payload;
  if (p.v !== 1) throw certInvalid(`server contract: unsupported version ${p.v}`);
  if (p.account_id !== account.id) throw certInvalid('server contract: account id does not match the account');
  const sig = decodeBase64Strict(cert.sig);
  if (sig === null) throw certInvalid('server contract: signature is not valid base64');
  if (sig.length !== 64) throw certInvalid('server contract: signature must be 64 bytes');
  if (!verifyStrict(key, canonicalJson(p), sig)) {
    throw certInvalid("server contract: signature verification failed (not signed by the account's current key)");
  }
  const pubkey = decodeBase64Strict(p.device_pubkey);
  if (pubkey === null || pubkey.length !== 32) throw certInvalid('device_pubkey must be the standard base64 of 32 bytes');
  if (!isUsablePublicKey(pubkey)) throw certInvalid('device_pubkey is small-order or not a curve point');
  if (sha256Hex(pubkey) !== p.device_id) throw certInvalid('device_id is not the SHA-256 of device_pubkey');
  return pubkey;
}

// POST /api/v1/accounts/{acct}/devices with a DeviceCert. The same certificate
// again changes nothing (re-registration after a lost reply, or a self-heal);
// a certificate at least as new as the stored one replaces it; an older one
// is refused.
function registerDevice(ctx) {
  const account = findAccount(ctx.state, ctx.params.acct);
  if (account.resetInto) throw accountReset();
  const cert = readDeviceCert(ctx.json());
  const pubkey = verifyDeviceCert(account, cert);
  const id = cert.payload.device_id;
  if (account.revokedIds.has(id)) throw deviceRevoked(409);
  const enrolledAt = BigInt(cert.payload.enrolled_at);
  const stored = account.devices.get(id);
  if (stored && canonicalJson(stored.cert).equals(canonicalJson(cert))) return { roster_version: account.rosterVersion };
  if (stored && enrolledAt < stored.enrolledAt) {
    throw new ApiError(409, 'already_registered', 'a newer certificate of this device is already registered');
  }
  account.devices.set(id, { cert, pubkey, enrolledAt });
  account.rosterVersion += 1;
  return { roster_version: account.rosterVersion };
}

// GET /api/v1/accounts/{acct}/roster, header-signed by a device of the account.
function getRoster(ctx) {
  const account = findAccount(ctx.state, ctx.params.acct);
  const h = readSignatureHeaders(ctx.headers);
  const device = accountDevice(account, h.deviceId);
  const message = requestContract(account.id, ctx.method, ctx.path, h.ts, '');
  requireSigned(ctx.state, [{ pubkey: device.pubkey, message }], h.sig, h.ts);
  return {
    version: account.rosterVersion,
    devices: [...account.devices.values()].map((d) => d.cert),
    revocations: account.revocations,
    handles: [...account.handles.values()],
    genesis_pubkey: encodeBase64(account.genesis),
    key_chain: account.chain.links,
  };
}

// POST /api/v1/accounts/{acct}/key-chain {"device_id","link","ts","sig"}:
// appends one link after the stored head.
function postKeyChain(ctx) {
  const account = findAccount(ctx.state, ctx.params.acct);
  const body = ctx.json();
  const b = readBodySignature(body);
  const device = accountDevice(account, b.deviceId);
  const message = requestContract(account.id, ctx.method, ctx.path, b.ts, bodyDigest(body));
  requireSigned(ctx.state, [{ pubkey: device.pubkey, message }], b.sig, b.ts);
  if (!('link' in body)) throw badRequest('body has no "link"');
  const newKey = checkNextLink(account.chain, body.link);
  account.chain.links.push(body.link);
  account.chain.keys.push(newKey);
  account.rosterVersion += 1;
  return { roster_version: account.rosterVersion };
}

// POST /api/v1/accounts/{acct}/devices/{dev}/revoke with a Revocation signed
// by the account's current key; the device is refused from then on.
function revokeDevice(ctx) {
  const account = findAccount(ctx.state, ctx.params.acct);
  const body = ctx.json();
  if (isJsonObject(body) && !('sig' in body)) throw unauthorized('the revocation has no "sig"');
  const rev = readRecord(body, 'Revocation', { payload: 'object', sig: 'text' });
  readRecord(rev.payload, 'RevocationPayload', {
    account_id: 'text', device_id: 'text', revoked_at: 'i64', roster_version: 'i64', v: 'i64',
  });
  const p = rev.payload;
  if (p.account_id !== account.id || p.device_id !== ctx.params.dev) {
    throw badRequest('the revocation names another account or device than its path');
  }
  const sig = decodeBase64Strict(rev.sig);
  if (sig === null || sig.length !== 64) throw unauthorized('"sig" is not the standard base64 of 64 bytes');
  if (!verifyStrict(account.currentKey(), canonicalJson(p), sig)) {
    throw badSignature("the revocation is not signed by the account's current key");
  }
  if (!account.revokedIds.has(p.device_id)) {
    account.revokedIds.add(p.device_id);
    account.revocations.push(rev);
    account.rosterVersion += 1;
  }
  return { roster_version: account.rosterVersion };
}

// POST /api/v1/accounts/{acct}/delete {"code", "device_id", "ts", "sig"}: the
// code is the last one sent for "delete_account" to a handle of the account.
function deleteAccount(ctx) {
  const account = findAccount(ctx.state, ctx.params.acct);
  const body = ctx.json();
  const b = readBodySignature(body);
  const device = accountDevice(account, b.deviceId);
  const message = requestContract(account.id, ctx.method, ctx.path, b.ts, bodyDigest(body));
  requireSigned(ctx.state, [{ pubkey: device.pubkey, message }], b.sig, b.ts);
  readRecord(body, 'delete account', { code: 'text' }, 'ignore');
  takeOtp(ctx.state, [...account.handles.keys()], 'delete_account', body.code);
  ctx.state.accounts.delete(account.id);
  return { receipt_id: ctx.state.newId('receipt'), deleted_at: ctx.state.now(), tables_purged: 'devices, fields,handles,' };
}

export const accountRoutes = [
  ['POST /api/v1/accounts/:acct/devices/:dev/revoke', revokeDevice],
  ['POST /api/v1/accounts/:acct/delete', deleteAccount],
  ['POST /api/v1/accounts', createAccount],
  ['POST /api/v1/accounts/:acct/devices', registerDevice],
  ['GET /api/v1/accounts/:acct/roster', getRoster],
  ['POST /api/v1/accounts/:acct/key-chain', postKeyChain],
];
