// Strict text encodings of keys, signatures and digests. Buffer.from(s, 'base64')
// skips bad characters and ignores padding, so it would accept texts a strict
// client refuses; these readers accept exactly one spelling per byte string.

import crypto from 'node:crypto';

const kBase64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Standard alphabet, "=" padding required, unused bits zero. Returns a Buffer
// or null.
export function decodeBase64Strict(text) {
  if (typeof text !== 'string' || !kBase64.test(text)) return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

export function encodeBase64(bytes) {
  return Buffer.from(bytes).toString('base64');
}

// An even number of hexadecimal digits, either case. Returns a Buffer or null.
export function decodeHex(text) {
  if (typeof text !== 'string' || !/^(?:[0-9a-fA-F]{2})*$/.test(text)) return null;
  return Buffer.from(text, 'hex');
}

// Account and device ids: SHA-256 as 64 lower-case hexadecimal characters.
export function isIdHex(text) {
  return typeof text === 'string' && /^[0-9a-f]{64}$/.test(text);
}

export function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest();
}

export function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}
