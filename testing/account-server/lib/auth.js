// The request signature forms.
//
// Every signed request carries an Ed25519 signature over a request contract:
// the canonical JSON of {account_id, body_sha256, method, path, ts, v: 1}.
//   H (headers): X-Device-ID, X-Timestamp and X-Signature; body_sha256 "" for a
//     request without a body, else the digest of its JSON body.
//   B (body): the JSON body carries "device_id", "ts" and "sig"; body_sha256 is
//     the digest of the body without its top-level "sig".
// The signing key is the device's, known from its registered certificate or,
// for a device without an account, from X-Device-Pubkey (whose SHA-256 must be
// the device id; the contract's account_id is then the device id).
//
// Checks run in this order: the form is complete, the device is known and
// not revoked, the signature verifies, the timestamp lies in the window.

import { accountReset, badRequest, badSignature, deviceRevoked, staleTimestamp, unauthorized, unknownDevice } from './api_error.js';
import { canonicalJson } from './canonical_json.js';
import { decodeBase64Strict, isIdHex, sha256Hex } from './encoding.js';
import { verifyStrict } from './ed25519.js';
import { isInt64, isJsonInteger, isJsonObject } from './json.js';

export function requestContract(accountId, method, path, ts, bodySha256) {
  return canonicalJson({ account_id: accountId, body_sha256: bodySha256, method, path, ts, v: 1 });
}

// Digest of a JSON body as it is signed: without its top-level "sig".
export function bodyDigest(body) {
  if (!isJsonObject(body) || !('sig' in body)) return sha256Hex(canonicalJson(body));
  const rest = Object.create(null);
  for (const k of Object.keys(body)) if (k !== 'sig') rest[k] = body[k];
  return sha256Hex(canonicalJson(rest));
}

// The 64 signature bytes of a base64 text; `where` names it in the 401.
export function signature64(text, where) {
  const sig = decodeBase64Strict(text);
  if (sig === null || sig.length !== 64) throw badSignature(`${where} is not the standard base64 of 64 bytes`);
  return sig;
}

// The H form's headers: {deviceId, ts: BigInt, sig: Buffer}.
export function readSignatureHeaders(headers) {
  const deviceId = headers['x-device-id'];
  const tsText = headers['x-timestamp'];
  const sigText = headers['x-signature'];
  if (deviceId === undefined) throw unauthorized('missing X-Device-ID header');
  if (tsText === undefined) throw unauthorized('missing X-Timestamp header');
  if (sigText === undefined) throw unauthorized('missing X-Signature header');
  if (!isIdHex(deviceId)) throw unauthorized('X-Device-ID must be 64 lower-case hex characters');
  if (!/^-?(?:0|[1-9][0-9]{0,18})$/.test(tsText)) throw unauthorized('X-Timestamp must be decimal seconds');
  const ts = BigInt(tsText);
  if (!isInt64(ts)) throw unauthorized('X-Timestamp is out of range');
  return { deviceId, ts, sig: signature64(sigText, 'X-Signature') };
}

// The B form's members: {deviceId, ts: BigInt, sig: Buffer}.
export function readBodySignature(body) {
  if (!isJsonObject(body)) throw badRequest('body must be a JSON object');
  for (const k of ['device_id', 'ts', 'sig']) {
    if (!(k in body)) throw unauthorized(`body has no "${k}"`);
  }
  if (!isIdHex(body.device_id)) throw unauthorized('"device_id" must be 64 lower-case hex characters');
  if (!isJsonInteger(body.ts)) throw unauthorized('"ts" must be an integer');
  if (!isInt64(body.ts)) throw unauthorized('"ts" is out of range');
  const ts = BigInt(body.ts);
  if (typeof body.sig !== 'string') throw badSignature('"sig" must be a string');
  return { deviceId: body.device_id, ts, sig: signature64(body.sig, '"sig"') };
}

// The registered, unrevoked device `deviceId` of `account`.
export function accountDevice(account, deviceId) {
  if (account.resetInto) throw accountReset();
  if (account.revokedIds.has(deviceId)) throw deviceRevoked();
  const device = account.devices.get(deviceId);
  if (!device) throw unknownDevice();
  return device;
}

// The keys a device may sign with, each with the account id its contract
// names: one per account that holds the device unrevoked, and, when allowed
// and given, the key in X-Device-Pubkey with the device id in its place.
export function deviceSigners(state, deviceId, headers, { allowPubkeyHeader }) {
  const signers = [];
  let revoked = false;
  for (const { account, device } of state.registrationsOf(deviceId)) {
    if (account.revokedIds.has(deviceId)) revoked = true;
    else signers.push({ pubkey: device.pubkey, accountId: account.id, account });
  }
  // A device that was revoked and is on no other account cannot carry on
  // as a device without an account.
  if (revoked && signers.length === 0) throw deviceRevoked();
  const pubkeyText = headers['x-device-pubkey'];
  if (allowPubkeyHeader && pubkeyText !== undefined) {
    const pubkey = decodeBase64Strict(pubkeyText);
    if (pubkey === null || pubkey.length !== 32) throw badSignature('X-Device-Pubkey is not the standard base64 of 32 bytes');
    if (sha256Hex(pubkey) !== deviceId) throw badSignature('X-Device-Pubkey does not hash to X-Device-ID');
    signers.push({ pubkey, accountId: deviceId, account: null });
  }
  if (signers.length === 0) throw unknownDevice();
  return signers;
}

// Returns the first of `tries` ([{pubkey, message, ...}]) whose key signed
// its message; throws 401 "bad_signature" otherwise.
export function verifiedSigner(tries, sig) {
  const ok = tries.find((t) => verifyStrict(t.pubkey, t.message, sig));
  if (!ok) throw badSignature('signature does not verify');
  return ok;
}

// verifiedSigner, then the timestamp window (401 "stale_timestamp").
export function requireSigned(state, tries, sig, ts) {
  const ok = verifiedSigner(tries, sig);
  const skew = BigInt(state.now()) - ts;
  const window = BigInt(state.window);
  if (skew > window || skew < -window) throw staleTimestamp(state.window);
  return ok;
}

// The device that signed the request, {deviceId, signer} (signer: the matching
// entry of deviceSigners, with its account), from the signature form `f`
// ({deviceId, ts, sig}) over a contract with `digest`.
export function signedBy(ctx, f, digest, allowPubkeyHeader = false) {
  const tries = deviceSigners(ctx.state, f.deviceId, ctx.headers, { allowPubkeyHeader }).map((s) => ({
    ...s, message: requestContract(s.accountId, ctx.method, ctx.path, f.ts, digest),
  }));
  const signer = requireSigned(ctx.state, tries, f.sig, f.ts);
  if (signer.account?.resetInto) throw accountReset();
  return { deviceId: f.deviceId, signer };
}

// The H form: the contract's digest is "" without a body, `digest` otherwise
// (the SHA-256 of the bytes of an upload).
export const headerSigned = (ctx, digest = '', allowPubkeyHeader = false) =>
  signedBy(ctx, readSignatureHeaders(ctx.headers), digest, allowPubkeyHeader);

// The B form over the JSON body.
export const bodySigned = (ctx, body, allowPubkeyHeader = false) =>
  signedBy(ctx, readBodySignature(body), bodyDigest(body), allowPubkeyHeader);

// The account whose device signed: the H form, or the B form over the body.
export function signingAccount(ctx, form, digest = '') {
  const who = form === 'H' ? headerSigned(ctx, digest) : bodySigned(ctx, ctx.json());
  if (!who.signer.account) throw unauthorized('the signing device has no account');
  return { account: who.signer.account, deviceId: who.deviceId };
}

// An account-key proof: `sigText` (standard base64) over the canonical JSON of
// `statement`, by the account's current key.
export function requireAccountProof(account, statement, sigText) {
  if (typeof sigText !== 'string') throw unauthorized('"sig" must be a string');
  const sig = signature64(sigText, '"sig"');
  if (!verifyStrict(account.currentKey(), canonicalJson(statement), sig)) {
    throw badSignature('the account key did not sign this statement');
  }
}
