// The byte forms a client and this server must agree on exactly: canonical
// JSON, the strict JSON reader under it, strict base64, the curve point
// checks and the CBOR pieces of the rotation signing message.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { canonicalJson, canonicalJsonText } from '../lib/canonical_json.js';
import { decodeBase64Strict } from '../lib/encoding.js';
import { isUsablePublicKey, verifyStrict } from '../lib/ed25519.js';
import { parseJson, parseJsonBytes } from '../lib/json.js';
import { recipientsCbor, versionBytes } from '../lib/key_chain.js';
import { newKey, sign } from './helpers.mjs';

test('canonical JSON writes the request-contract example byte for byte', () => {
  // Members added out of order on purpose.
  const value = { v: 1, ts: 1700000000, path: '/api/v1/groups', method: 'POST', body_sha256: 'D', account_id: 'A' };
  assert.equal(
    canonicalJson(value).toString('latin1'),
    '{"account_id":"A","body_sha256":"D","method":"POST","path":"/api/v1/groups","ts":1700000000,"v":1}');
});

test('canonical JSON escapes exactly the listed characters', () => {
  const cases = [
    ['\u2028', '"\\u2028"'], ['\u2029', '"\\u2029"'], ['\u000b', '"\\u000b"'], ['\u001f', '"\\u001f"'],
    ['\u0000', '"\\u0000"'], ['\b\t\n\f\r', '"\\b\\t\\n\\f\\r"'], ['"\\', '"\\"\\\\"'], ['/', '"/"'],
    ['\u007f', '"\u007f"'], ['é', '"é"'], ['😀', '"😀"'],
  ];
  for (const [input, expected] of cases) {
    assert.deepEqual(canonicalJson(input), Buffer.from(expected, 'utf8'), JSON.stringify(input));
  }
});

test('canonical JSON sorts keys by UTF-8 bytes and keeps integers exact', () => {
  // UTF-16 order would put U+1F600 (a surrogate pair) before U+FFFD.
  assert.equal(canonicalJsonText({ '\ufffd': 1, '😀': 2, ab: 3, a: 4, B: 5 }), '{"B":5,"a":4,"ab":3,"\ufffd":1,"😀":2}');
  assert.equal(canonicalJsonText({ n: -1700000000, z: -0, big: 18446744073709551615n }),
    '{"big":18446744073709551615,"n":-1700000000,"z":0}');
  // What a client signed comes back the same through the reader.
  const body = '{"z":[1,{"b":null,"a":true}],"rev":18446744073709551615,"ts":-9223372036854775808,"f":1.5,"s":"\\u00e9\\ud83d\\ude00"}';
  assert.equal(canonicalJsonText(parseJson(body)),
    '{"f":1.5,"rev":18446744073709551615,"s":"é😀","ts":-9223372036854775808,"z":[1,{"a":true,"b":null}]}');
});

test('the JSON reader refuses what would change the signed bytes', () => {
  const bad = ['{"a":1,"a":2}', '"\\ud800"', '"\\udc00x"', '{"a":1} x', '[1,]', '{"a":01}', '1e999',
    '['.repeat(129) + ']'.repeat(129), '"a\u0001"', ''];
  for (const text of bad) assert.throws(() => parseJson(text), undefined, JSON.stringify(text));
  assert.throws(() => parseJsonBytes(Buffer.from([0x22, 0xc3, 0x28, 0x22])), /UTF-8/);
  assert.doesNotThrow(() => parseJson('['.repeat(128) + ']'.repeat(128)));
});

test('base64 is read strictly: standard alphabet, canonical padding', () => {
  const good = [['AAAA', 3], ['AA==', 1], ['AAA=', 2], ['', 0], ['+/+/', 3]];
  for (const [text, len] of good) assert.equal(decodeBase64Strict(text)?.length, len, text);
  for (const text of ['AA', 'AA=', 'AB==', 'AAB=', '-_-_', 'AA AA', 'AAAA\n', 'A===']) {
    assert.equal(decodeBase64Strict(text), null, JSON.stringify(text));
  }
});

test('strict Ed25519 refuses small-order and non-canonical keys', () => {
  const key = newKey();
  const msg = Buffer.from('message');
  const sig = sign(key, msg);
  assert.ok(isUsablePublicKey(key.raw));
  assert.ok(verifyStrict(key.raw, msg, sig));
  const flipped = Buffer.from(sig);
  flipped[10] ^= 1;
  assert.ok(!verifyStrict(key.raw, msg, flipped));

  const identity = Buffer.alloc(32);
  identity[0] = 1;
  const order2 = Buffer.alloc(32, 0xff);
  order2[0] = 0xec;
  order2[31] = 0x7f; // y = p - 1: the point of order 2
  const nonCanonical = Buffer.alloc(32, 0xff);
  nonCanonical[0] = 0xee;
  nonCanonical[31] = 0x7f; // y = p: out of range
  const notOnCurve = Buffer.alloc(32);
  notOnCurve[0] = 2; // y = 2 has no x
  for (const [name, bytes] of [['identity', identity], ['order 2', order2], ['y = p', nonCanonical], ['y = 2', notOnCurve]]) {
    assert.ok(!isUsablePublicKey(bytes), name);
  }
  // A signature whose R is the identity point is refused whatever S is.
  const smallR = Buffer.concat([identity, sig.subarray(32)]);
  assert.ok(!verifyStrict(key.raw, msg, smallR));
});

test('rotation version bytes and recipients follow the CBOR layout', () => {
  const ver = { value: 300, rev: 1, ts: 1700000000000, writer: 'ab' };
  assert.equal(versionBytes(ver).toString('hex'),
    'a4' + '627473' + '1b0000018bcfe56800' + '63726576' + '01' + '6576616c7565' + '19012c' + '66777269746572' + '626162');
  assert.equal(versionBytes({ value: 0, rev: 23, ts: -1, writer: '' }).toString('hex'),
    'a4' + '627473' + '20' + '63726576' + '17' + '6576616c7565' + '00' + '66777269746572' + '60');
  const hi = Buffer.alloc(32, 0xbb);
  const lo = Buffer.alloc(32, 0xaa);
  assert.equal(recipientsCbor([hi, lo]).toString('hex'), '82' + '5820' + lo.toString('hex') + '5820' + hi.toString('hex'));
});
