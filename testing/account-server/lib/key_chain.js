// The account key chain as the server keeps it: the genesis key, then one
// account-rotate link per rotation, each signed by the key before it. A new
// link is accepted only as the next link after the stored head, checked as
// the clients check a whole chain.

import { ApiError, badRequest } from './api_error.js';
import { decodeHex, sha256 } from './encoding.js';
import { isUsablePublicKey, verifyStrict } from './ed25519.js';
import { readAccountRotateWire } from './records.js';

export const kMaxLinks = 64;
// The head of the message the retiring account key signs; the same bytes on
// every device (no terminator).
export const kRotationSignatureLabel = Buffer.from('quorvane account rotation signature v1', 'utf8');

// ---- CBOR pieces of the signed message (shortest heads, deterministic keys)

function cborHead(major, n) {
  const arg = BigInt(n);
  const m = major << 5;
  if (arg < 24n) return Buffer.from([m | Number(arg)]);
  if (arg < 0x100n) return Buffer.from([m | 24, Number(arg)]);
  if (arg < 0x10000n) { const b = Buffer.alloc(3); b[0] = m | 25; b.writeUInt16BE(Number(arg), 1); return b; }
  if (arg < 0x100000000n) { const b = Buffer.alloc(5); b[0] = m | 26; b.writeUInt32BE(Number(arg), 1); return b; }
  const b = Buffer.alloc(9);
  b[0] = m | 27;
  b.writeBigUInt64BE(arg, 1);
  return b;
}

function cborText(s) {
  const bytes = Buffer.from(s, 'utf8');
  return Buffer.concat([cborHead(3, bytes.length), bytes]);
}

function cborSigned(n) {
  const v = BigInt(n);
  return v >= 0n ? cborHead(0, v) : cborHead(1, -1n - v);
}

// The CBOR of a WireVersioned: {"ts", "rev", "value", "writer"} in that order.
export function versionBytes(ver) {
  return Buffer.concat([
    Buffer.from([0xa4]),
    cborText('ts'), cborSigned(ver.ts),
    cborText('rev'), cborHead(0, ver.rev),
    cborText('value'), cborHead(0, ver.value),
    cborText('writer'), cborText(ver.writer),
  ]);
}

// A CBOR array of the recipients' 32-byte X25519 keys, ascending by bytes.
export function recipientsCbor(keys) {
  const sorted = [...keys].sort(Buffer.compare);
  return Buffer.concat([cborHead(4, sorted.length), ...sorted.flatMap((k) => [cborHead(2, 32), k])]);
}

export function rotationSigningMessage(predecessor, newAccountPub, removedDeviceRaw, ver, recipientKeys) {
  return Buffer.concat([
    kRotationSignatureLabel, predecessor, newAccountPub, removedDeviceRaw, versionBytes(ver),
    sha256(recipientsCbor(recipientKeys)),
  ]);
}

// ---- the next-link check

function fixedHex(text, length, field) {
  const b = decodeHex(text);
  if (b === null || b.length !== length) throw badRequest(`account-rotate: malformed ${field}`);
  return b;
}

// Decodes the hex members of a link (the order of the checks decides which
// fault is named first).
function decodeLink(link) {
  const sig = fixedHex(link.sig, 64, 'sig');
  const recipients = link.sealed.map((e) => {
    const key = fixedHex(e.x25519Pub, 32, 'sealed x25519Pub');
    if (decodeHex(e.env) === null) throw badRequest('account-rotate: malformed sealed env');
    return key;
  });
  const newAccountPub = fixedHex(link.newAccountPub, 32, 'newAccountPub');
  fixedHex(link.rotEphPub, 32, 'rotEphPub');
  return { sig, recipients, newAccountPub };
}

// Checks `link` (a parsed JSON value) as the next link of `chain`
// ({links: [wire objects], keys: [Buffer, ...]}: keys holds
// the genesis key and every installed key, the current one last). Returns
// the new account key; throws ApiError:
//   409 "key_chain_full"     the chain already holds 64 links;
//   409 "key_chain_conflict" the link is not signed by the current key;
//   400 "bad_request"        any other fault of form or chain rule.
export function checkNextLink(chain, link) {
  const i = chain.links.length;
  if (i >= kMaxLinks) {
    throw new ApiError(409, 'key_chain_full', `account key chain already holds the ${kMaxLinks} links the server stores`);
  }
  readAccountRotateWire(link);
  const { sig, recipients, newAccountPub } = decodeLink(link);
  if (link.v !== 1) throw badRequest(`account key chain: link ${i} v != 1`);
  const removed = link.removedDeviceId;
  const removedLength = Buffer.byteLength(removed, 'utf8');
  if (removedLength !== 64) {
    throw badRequest(`account key chain: link ${i}: device_id must be 64 hex chars, got ${removedLength}`);
  }
  const removedRaw = decodeHex(removed);
  if (removedRaw === null) throw badRequest(`account key chain: link ${i}: device_id is not valid hex`);

  const predecessor = chain.keys[chain.keys.length - 1];
  const ver = link.newRosterVersion;
  const message = rotationSigningMessage(predecessor, newAccountPub, removedRaw, ver, recipients);
  if (!verifyStrict(predecessor, message, sig)) {
    throw new ApiError(409, 'key_chain_conflict',
      `account key chain: link ${i} is not signed by its predecessor key (the account's current key)`);
  }
  const lastRev = i === 0 ? 0n : BigInt(chain.links[i - 1].newRosterVersion.rev);
  if (BigInt(ver.rev) <= lastRev) throw badRequest(`account key chain: link ${i} rev is not strictly increasing`);
  if (!isUsablePublicKey(newAccountPub)) {
    throw badRequest(`account key chain: link ${i} installs a small-order or invalid key`);
  }
  if (chain.keys.some((k) => k.equals(newAccountPub))) {
    throw badRequest(`account key chain: link ${i} reinstalls a key already on the chain`);
  }
  return newAccountPub;
}
