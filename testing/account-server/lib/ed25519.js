// Strict Ed25519 verification over Node's crypto.
//
// OpenSSL checks the signature equation, the range of S and the exact bytes of
// R, but accepts public keys and R values of small order, which the clients'
// strict verification refuses. The point checks below close that gap: a key
// must be the canonical encoding of a curve point whose order is not small,
// and R must not be a point of small order.

import crypto from 'node:crypto';

const P = (1n << 255n) - 19n;
const D = mod(-121665n * inverse(121666n));
const SQRT_M1 = pow(2n, (P - 1n) / 4n);

function mod(a) {
  const r = a % P;
  return r < 0n ? r + P : r;
}

function pow(base, exp) {
  let result = 1n;
  let b = mod(base);
  let e = exp;
  while (e > 0n) {
    if (e & 1n) result = (result * b) % P;
    b = (b * b) % P;
    e >>= 1n;
  }
  return result;
}

function inverse(a) {
  return pow(a, P - 2n);
}

// Decodes a 32-byte encoding to affine (x, y), or null when the bytes are not
// the canonical encoding of a point on the curve.
function decodePoint(bytes) {
  if (!bytes || bytes.length !== 32) return null;
  const b = Buffer.from(bytes);
  const sign = b[31] >> 7;
  b[31] &= 0x7f;
  const y = BigInt('0x' + Buffer.from(b).reverse().toString('hex'));
  if (y >= P) return null;
  const y2 = (y * y) % P;
  const u = mod(y2 - 1n);
  const v = mod(D * y2 + 1n);
  // x = sqrt(u / v), computed as in RFC 8032 section 5.1.3.
  const v3 = (v * v % P) * v % P;
  const v7 = (v3 * v3 % P) * v % P;
  let x = (u * v3 % P) * pow(u * v7, (P - 5n) / 8n) % P;
  const vx2 = v * x % P * x % P;
  if (vx2 === u) {
    // x is a root
  } else if (vx2 === mod(-u)) {
    x = x * SQRT_M1 % P;
  } else {
    return null;
  }
  if (x === 0n && sign === 1) return null;
  if (Number(x & 1n) !== sign) x = P - x;
  return { x, y };
}

// Unified twisted Edwards addition (a = -1); complete for this curve, so it
// doubles every point without special cases.
function add(p1, p2) {
  const t = D * p1.x % P * p2.x % P * p1.y % P * p2.y % P;
  const x = (p1.x * p2.y + p1.y * p2.x) % P * inverse(1n + t) % P;
  const y = mod(p1.y * p2.y + p1.x * p2.x) * inverse(mod(1n - t)) % P;
  return { x, y };
}

function hasSmallOrder(pt) {
  let q = pt;
  for (let i = 0; i < 3; i++) q = add(q, q);
  return q.x === 0n && q.y === 1n;
}

// True when the 32 bytes are the canonical encoding of a curve point that is
// not of small order: the keys that may sign or be installed.
export function isUsablePublicKey(bytes) {
  const pt = decodePoint(bytes);
  return pt !== null && !hasSmallOrder(pt);
}

function keyObject(pubkey) {
  return crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(pubkey).toString('base64url') },
    format: 'jwk',
  });
}

// Strict verification of a 64-byte signature over message bytes by a 32-byte
// public key. Never throws.
export function verifyStrict(pubkey, message, signature) {
  try {
    if (!signature || signature.length !== 64) return false;
    if (!isUsablePublicKey(pubkey)) return false;
    const r = decodePoint(signature.subarray(0, 32));
    if (r !== null && hasSmallOrder(r)) return false;
    return crypto.verify(null, message, keyObject(pubkey), signature);
  } catch {
    return false;
  }
}
