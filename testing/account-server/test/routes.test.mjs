// One table row per route: a request without its signature is 401
// "unauthorized", one signed for another path 401 "bad_signature", one of the
// wrong shape 400 "bad_request", and one good call succeeds.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { canonicalJson } from '../lib/canonical_json.js';
import {
  accountWithDevice, deviceCert, newKey, nowSecs, request, sha256Hex, sign, signedBody, signedHeaders, startServer,
} from './helpers.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.close(); });

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const proof = (a, statement) => sign(a.accountKey, canonicalJson(statement)).toString('base64');
const control = (method, p, body) => request(server, method, p, body === undefined ? {} : { body });

async function otpFor(handle) {
  const r = await control('GET', `/_test/otp?handle=${encodeURIComponent(handle)}`);
  assert.equal(r.status, 200, r.text);
  return r.json.code;
}

async function sendOtp(handle, purpose, a) {
  const body = a === undefined ? { handle, purpose }
    : { account_id: a.acct, handle, purpose, sig: proof(a, { account_id: a.acct, handle, purpose, v: 1 }) };
  const r = await request(server, 'POST', '/api/v1/otp/request', { body });
  assert.equal(r.status, 200, r.text);
  return otpFor(handle);
}

let handleCount = 0;
async function verifiedHandle(a) {
  const handle = `user${++handleCount}@example.com`;
  const code = await sendOtp(handle, 'verify');
  const sig = proof(a, { account_id: a.acct, handle, purpose: 'verify', v: 1 });
  const r = await request(server, 'POST', '/api/v1/otp/verify', { body: { account_id: a.acct, code, handle, sig } });
  assert.equal(r.status, 200, r.text);
  return handle;
}

async function signedPost(a, method, p, fields) {
  const r = await request(server, method, p, { body: signedBody(a.device, a.acct, method, p, fields) });
  assert.equal(r.status, 200, `${method} ${p}: ${r.text}`);
  return r.json;
}

// Offers go only to a friend; b pings so that it counts as online.
async function befriendOnline(t) {
  assert.equal((await control('POST', '/_test/friends', { a: t.a.acct, b: t.b.acct })).status, 200);
  await signedPost(t.b, 'POST', '/api/v1/presence/ping', {});
}

function expectError(reply, status, code, what) {
  assert.equal(reply.status, status, `${what}: ${reply.text}`);
  assert.equal(reply.json?.error?.code, code, `${what}: ${reply.text}`);
}

// Rows. form: 'H' headers; 'U' headers over the SHA-256 of raw bytes; 'B'
// body; 'P' an account-key proof in the body; 'N' no signature.
const rows = [
  { route: 'POST /api/v1/accounts/{a}/devices/{d}/revoke', form: 'P',
    setup: async (t) => ({ victim: newKey() }),
    prepare: async (t) => {
      const reg = await request(server, 'POST', `/api/v1/accounts/${t.a.acct}/devices`, { body: deviceCert(t.a.accountKey, t.a.acct, t.victim) });
      assert.equal(reg.status, 200, reg.text);
    },
    path: (t) => `/api/v1/accounts/${t.a.acct}/devices/${t.victim.id}/revoke`,
    body: (t, { wrong, shape } = {}) => {
      const payload = { account_id: t.a.acct, device_id: t.victim.id, revoked_at: nowSecs(), roster_version: 2, v: 1 };
      const signed = wrong ? { ...payload, roster_version: 3 } : payload;
      return { payload: shape ? { ...payload, v: 'one' } : payload, sig: proof(t.a, signed) };
    } },
  { route: 'POST /api/v1/accounts/{a}/delete', form: 'B',
    prepare: async (t) => { t.handle = await verifiedHandle(t.a); t.code = await sendOtp(t.handle, 'delete_account', t.a); },
    path: (t) => `/api/v1/accounts/${t.a.acct}/delete`, fields: (t) => ({ code: t.code }), bad: () => ({ code: 7 }),
    check: (t, r) => assert.equal(typeof r.json.receipt_id, 'string') },
  { route: 'POST /api/v1/otp/request (verify)', form: 'N', path: () => '/api/v1/otp/request',
    body: () => ({ handle: 'n@example.com', purpose: 'verify' }), bad: () => ({ handle: 5, purpose: 'verify' }) },
  { route: 'POST /api/v1/otp/request (change_primary)', form: 'P', path: () => '/api/v1/otp/request',
    body: (t, { wrong, shape } = {}) => ({ account_id: t.a.acct, handle: shape ? 5 : 'p@example.com', purpose: 'change_primary',
      sig: proof(t.a, { account_id: t.a.acct, handle: wrong ? 'q@example.com' : 'p@example.com', purpose: 'change_primary', v: 1 }) }) },
  { route: 'POST /api/v1/otp/verify', form: 'P', path: () => '/api/v1/otp/verify',
    prepare: async (t) => { t.code = await sendOtp('v@example.com', 'verify'); },
    body: (t, { wrong, shape } = {}) => ({ account_id: t.a.acct, code: shape ? 1 : t.code, handle: 'v@example.com',
      sig: proof(t.a, { account_id: t.a.acct, handle: 'v@example.com', purpose: wrong ? 'other' : 'verify', v: 1 }) }) },
  { route: 'GET /api/v1/directory/resolve', form: 'H',
    prepare: async (t) => { t.handle = await verifiedHandle(t.b); },
    path: () => '/api/v1/directory/resolve',
    query: (t) => `?handle=${encodeURIComponent(t.handle)}`,
    headers: (t, { wrong } = {}) => {
      const ts = nowSecs();
      const c = canonicalJson({ account_id: t.a.acct, body_sha256: '', method: 'GET', path: '/api/v1/directory/resolve',
        query: { handle: wrong ? 'x' : t.handle }, ts, v: 2 });
      return { 'X-Device-ID': t.a.device.id, 'X-Timestamp': String(ts), 'X-Signature': sign(t.a.device, c).toString('base64') };
    },
    check: (t, r) => assert.equal(r.json.account_id, t.b.acct) },
  { route: 'POST /api/v1/directory/primary', form: 'P', path: () => '/api/v1/directory/primary',
    prepare: async (t) => { t.handle = await verifiedHandle(t.a); t.code = await sendOtp(t.handle, 'change_primary', t.a); },
    body: (t, { wrong, shape } = {}) => {
      const ts = nowSecs();
      return { account_id: t.a.acct, code: t.code, handle: t.handle, ts: shape ? 'now' : ts,
        sig: proof(t.a, { account_id: t.a.acct, handle: t.handle, purpose: 'set_primary', ts: wrong ? ts + 1 : ts, v: 2 }) };
    } },
  { route: 'POST /api/v1/directory/remove', form: 'P', path: () => '/api/v1/directory/remove',
    prepare: async (t) => { t.handle = await verifiedHandle(t.a); t.code = await sendOtp(t.handle, 'remove_handle', t.a); },
    body: (t, { wrong, shape } = {}) => ({ account_id: t.a.acct, code: t.code, handle: shape ? [] : t.handle,
      sig: proof(t.a, { account_id: t.a.acct, handle: t.handle, purpose: wrong ? 'verify' : 'remove_handle', v: 1 }) }) },
  { route: 'POST /api/v1/username/claim', form: 'P', path: () => '/api/v1/username/claim',
    body: (t, { wrong, shape } = {}) => ({ account_id: t.a.acct, handle: shape ? null : `name${handleCount++}`,
      sig: proof(t.a, { account_id: t.a.acct, handle: wrong ? 'x' : `name${handleCount - 1}`, purpose: 'claim_username', v: 1 }) }) },
  { route: 'PUT /api/v1/recovery/escrow', form: 'B', method: 'PUT', path: () => '/api/v1/recovery/escrow',
    fields: (t) => ({ account_id: t.a.acct, blob: b64('sealed'), blob_version: 1 }),
    bad: (t) => ({ account_id: t.a.acct, blob: b64('sealed'), blob_version: 1.5 }) },
  { route: 'POST /api/v1/recovery/fetch', form: 'N', path: () => '/api/v1/recovery/fetch',
    prepare: async (t) => {
      t.handle = await verifiedHandle(t.a);
      await signedPost(t.a, 'PUT', '/api/v1/recovery/escrow', { account_id: t.a.acct, blob: b64('sealed'), blob_version: 4 });
      t.code = await sendOtp(t.handle, 'recovery');
    },
    body: (t) => ({ handle: t.handle, otp_code: t.code }), bad: (t) => ({ handle: t.handle }),
    check: (t, r) => assert.deepEqual(r.json, { account_id: t.a.acct, blob: b64('sealed'), blob_version: 4 }) },
  { route: 'POST /api/v1/accounts/reset', form: 'N', path: () => '/api/v1/accounts/reset',
    prepare: async (t) => { t.handle = await verifiedHandle(t.a); t.code = await sendOtp(t.handle, 'reset'); },
    body: (t) => {
      const key = newKey();
      const id = sha256Hex(key.raw);
      return { account_pubkey: key.b64, device: deviceCert(key, id, newKey()), escrow: { blob: b64('e'), blob_version: 1 },
        handle: t.handle, otp_code: t.code };
    },
    bad: (t) => ({ account_pubkey: 5, handle: t.handle, otp_code: t.code }) },
  { route: 'POST /api/v1/friends/request', form: 'B', path: () => '/api/v1/friends/request',
    fields: (t) => ({ to_account: t.b.acct }), bad: () => ({ to_account: 5 }) },
  { route: 'GET /api/v1/friends/requests', form: 'H', path: () => '/api/v1/friends/requests',
    check: (t, r) => assert.ok(Array.isArray(r.json.requests)) },
  { route: 'POST /api/v1/friends/respond', form: 'B', path: () => '/api/v1/friends/respond',
    prepare: async (t) => { await signedPost(t.b, 'POST', '/api/v1/friends/request', { to_account: t.a.acct }); },
    fields: (t) => ({ from_account: t.b.acct, accept: true }), bad: (t) => ({ from_account: t.b.acct, accept: 'yes' }) },
  { route: 'GET /api/v1/friends', form: 'H', path: () => '/api/v1/friends',
    prepare: async (t) => { await control('POST', '/_test/friends', { a: t.a.acct, b: t.b.acct }); },
    check: (t, r) => assert.deepEqual(r.json.friends, [{ account: t.b.acct, username: '' }]) },
  { route: 'DELETE /api/v1/friends/{a}', form: 'H', method: 'DELETE', path: (t) => `/api/v1/friends/${t.b.acct}`,
    prepare: async (t) => { await control('POST', '/_test/friends', { a: t.a.acct, b: t.b.acct }); } },
  { route: 'POST /api/v1/blocks', form: 'B', path: () => '/api/v1/blocks',
    fields: (t) => ({ account: t.b.acct }), bad: () => ({ account: ['x'] }) },
  { route: 'DELETE /api/v1/blocks/{a}', form: 'H', method: 'DELETE', path: (t) => `/api/v1/blocks/${t.b.acct}`,
    prepare: async (t) => { await signedPost(t.a, 'POST', '/api/v1/blocks', { account: t.b.acct }); } },
  { route: 'PUT /api/v1/friends/{a}/device-acl', form: 'B', method: 'PUT', path: (t) => `/api/v1/friends/${t.b.acct}/device-acl`,
    fields: (t) => ({ device_ids: [t.a.device.id] }), bad: () => ({ device_ids: 'all' }) },
  { route: 'GET /api/v1/friends/{a}/device-acl', form: 'H', path: (t) => `/api/v1/friends/${t.b.acct}/device-acl`,
    check: (t, r) => assert.deepEqual(r.json, { device_ids: [] }) },
  { route: 'GET /api/v1/friends/{a}/keys', form: 'H', path: (t) => `/api/v1/friends/${t.b.acct}/keys`,
    check: (t, r) => {
      assert.equal(r.json.account_pubkey, t.b.accountKey.b64);
      assert.equal(r.json.devices[0].payload.device_id, t.b.device.id);
    } },
  { route: 'GET /api/v1/groups', form: 'H', path: () => '/api/v1/groups', check: (t, r) => assert.deepEqual(r.json, { groups: [] }) },
  { route: 'POST /api/v1/groups', form: 'B', path: () => '/api/v1/groups', fields: () => ({ name: 'g' }), bad: () => ({ name: 1 }),
    check: (t, r) => assert.equal(r.json.owner, t.a.acct) },
  { route: 'PUT /api/v1/groups/{g}', form: 'B', method: 'PUT',
    prepare: async (t) => { t.group = (await signedPost(t.a, 'POST', '/api/v1/groups', { name: 'g' })).group_id; },
    path: (t) => `/api/v1/groups/${t.group}`, fields: () => ({ name: 'h' }), bad: () => ({ name: false }) },
  { route: 'DELETE /api/v1/groups/{g}', form: 'H', method: 'DELETE',
    prepare: async (t) => { t.group = (await signedPost(t.a, 'POST', '/api/v1/groups', { name: 'g' })).group_id; },
    path: (t) => `/api/v1/groups/${t.group}` },
  { route: 'POST /api/v1/groups/{g}/members', form: 'B',
    prepare: async (t) => { t.group = (await signedPost(t.a, 'POST', '/api/v1/groups', { name: 'g' })).group_id; },
    path: (t) => `/api/v1/groups/${t.group}/members`, fields: (t) => ({ account: t.b.acct }), bad: () => ({ account: 'B' }) },
  { route: 'DELETE /api/v1/groups/{g}/members/{a}', form: 'H', method: 'DELETE',
    prepare: async (t) => {
      t.group = (await signedPost(t.a, 'POST', '/api/v1/groups', { name: 'g' })).group_id;
      await signedPost(t.a, 'POST', `/api/v1/groups/${t.group}/members`, { account: t.b.acct });
    },
    path: (t) => `/api/v1/groups/${t.group}/members/${t.b.acct}` },
  { route: 'POST /api/v1/presence/ping', form: 'B', path: () => '/api/v1/presence/ping',
    fields: () => ({ lan_candidate: b64('cand') }), bad: () => ({ lan_candidate: 'not base64!' }),
    check: (t, r) => assert.deepEqual(r.json.online_devices, [t.a.device.id]) },
  { route: 'POST /api/v1/transfer/offers', form: 'B', path: () => '/api/v1/transfer/offers',
    prepare: async (t) => { await befriendOnline(t); },
    fields: (t) => ({ to_account: t.b.acct, routing: {}, total_size: 10, sealed_payload: b64('offer') }),
    bad: (t) => ({ to_account: t.b.acct, routing: {}, total_size: '10', sealed_payload: b64('offer') }),
    check: (t, r) => assert.equal(r.json.status, 'pending') },
  { route: 'GET /api/v1/transfer/offers/{o}/status', form: 'H',
    prepare: async (t) => {
      await befriendOnline(t);
      t.offer = (await signedPost(t.a, 'POST', '/api/v1/transfer/offers', { to_account: t.b.acct, routing: {}, total_size: 1, sealed_payload: '' })).offer_id;
    },
    path: (t) => `/api/v1/transfer/offers/${t.offer}/status`, check: (t, r) => assert.deepEqual(r.json, { status: 'pending' }) },
  { route: 'POST /api/v1/transfer/offers/{o}/respond', form: 'B', signer: 'b',
    prepare: async (t) => {
      await befriendOnline(t);
      t.offer = (await signedPost(t.a, 'POST', '/api/v1/transfer/offers', { to_account: t.b.acct, routing: {}, total_size: 1, sealed_payload: '' })).offer_id;
    },
    path: (t) => `/api/v1/transfer/offers/${t.offer}/respond`, fields: () => ({ accept: true }), bad: () => ({ accept: 1 }) },
  { route: 'DELETE /api/v1/transfer/offers/{o}', form: 'H', method: 'DELETE',
    prepare: async (t) => {
      await befriendOnline(t);
      t.offer = (await signedPost(t.a, 'POST', '/api/v1/transfer/offers', { to_account: t.b.acct, routing: {}, total_size: 1, sealed_payload: '' })).offer_id;
    },
    path: (t) => `/api/v1/transfer/offers/${t.offer}` },
  { route: 'POST /api/v1/push/register', form: 'B', path: () => '/api/v1/push/register', fields: () => ({ token: 't' }), bad: () => [] },
  { route: 'DELETE /api/v1/push/register', form: 'B', method: 'DELETE', path: () => '/api/v1/push/register', fields: () => ({}), bad: () => [] },
  { route: 'POST /api/v1/push/wake', form: 'B', path: () => '/api/v1/push/wake', fields: () => ({ kind: 'offer' }), bad: () => ({ kind: 2 }) },
  { route: 'POST /api/share', form: 'B', path: () => '/api/share', fields: () => ({ blob_sizes: [10] }), bad: () => ({ blob_sizes: 'x' }),
    check: (t, r) => assert.match(r.json.share_id, /^[1-9A-HJ-NP-Za-km-z]{8}$/) },
  { route: 'PUT /api/share/{s}/blob/{n}', form: 'U', method: 'PUT',
    prepare: async (t) => { t.share = (await signedPost(t.a, 'POST', '/api/share', { blob_sizes: [10] })).share_id; },
    path: (t) => `/api/share/${t.share}/blob/0`, badPath: (t) => `/api/share/${t.share}/blob/x`, bytes: () => Buffer.from('blob bytes') },
  { route: 'POST /api/share/{s}/complete', form: 'B',
    prepare: async (t) => { t.share = (await signedPost(t.a, 'POST', '/api/share', { blob_sizes: [] })).share_id; },
    path: (t) => `/api/share/${t.share}/complete`, fields: () => ({}), bad: () => [] },
  { route: 'DELETE /api/share/{s}', form: 'H', method: 'DELETE',
    prepare: async (t) => { t.share = (await signedPost(t.a, 'POST', '/api/share', { blob_sizes: [] })).share_id; },
    path: (t) => `/api/share/${t.share}` },
  { route: 'POST /api/v1/mailbox', form: 'B', path: () => '/api/v1/mailbox',
    fields: (t) => ({ to_account: t.b.acct, to_device: t.b.device.id, size_bytes: 3, block_size: 3, block_count: 1,
      file_hash: 'a'.repeat(64), ttl_seconds: 60 }),
    bad: (t) => ({ to_account: t.b.acct, to_device: t.b.device.id, size_bytes: 3 }) },
  ...mailboxRows(),
  { route: 'GET /api/v1/client-policy', form: 'N', method: 'GET', path: () => '/api/v1/client-policy',
    prepare: async () => { await control('PUT', '/_test/client-policy', { ios: { requiredBelow: 3 } }); },
    check: (t, r) => assert.deepEqual(r.json, { ios: { requiredBelow: 3 } }) },
];

function mailboxRows() {
  // An item from a to b with one block, uploaded unless `upload` is false and
  // then finalized unless `finalize` is.
  const item = (upload, finalize = true) => async (t) => {
    t.item = (await signedPost(t.a, 'POST', '/api/v1/mailbox', { to_account: t.b.acct, to_device: t.b.device.id,
      size_bytes: 5, block_size: 5, block_count: 1, file_hash: sha256Hex(Buffer.from('block')), ttl_seconds: 60 })).item_id;
    if (!upload) return;
    const p = `/api/v1/mailbox/${t.item}/blocks/0`;
    const bytes = Buffer.from('block');
    const r = await request(server, 'POST', p, { body: bytes, headers: { 'Content-Type': 'application/octet-stream',
      ...signedHeaders(t.a.device, t.a.acct, 'POST', p, { digest: sha256Hex(bytes) }) } });
    assert.equal(r.status, 200, r.text);
    if (finalize) await signedPost(t.a, 'POST', `/api/v1/mailbox/${t.item}/finalize`, {});
  };
  return [
    { route: 'POST /api/v1/mailbox/{i}/blocks/{n}', form: 'U', prepare: item(false),
      path: (t) => `/api/v1/mailbox/${t.item}/blocks/0`, badPath: (t) => `/api/v1/mailbox/${t.item}/blocks/-1`,
      bytes: () => Buffer.from('block') },
    { route: 'POST /api/v1/mailbox/{i}/finalize', form: 'B',
      prepare: item(true, false),
      path: (t) => `/api/v1/mailbox/${t.item}/finalize`, fields: () => ({}), bad: () => [] },
    { route: 'GET /api/v1/mailbox', form: 'H', signer: 'b', prepare: item(true), path: () => '/api/v1/mailbox',
      check: (t, r) => assert.deepEqual(r.json.items.map((i) => i.item_id), [t.item]) },
    { route: 'GET /api/v1/mailbox/{i}/blocks/{n}', form: 'H', signer: 'b', prepare: item(true),
      path: (t) => `/api/v1/mailbox/${t.item}/blocks/0`, badPath: (t) => `/api/v1/mailbox/${t.item}/blocks/01`,
      check: (t, r) => assert.equal(r.text, 'block') },
    { route: 'POST /api/v1/mailbox/{i}/complete', form: 'B', signer: 'b', prepare: item(true),
      path: (t) => `/api/v1/mailbox/${t.item}/complete`, fields: () => ({}), bad: () => [] },
  ];
}

for (const row of rows) {
  test(row.route, async () => {
    const t = { a: await accountWithDevice(server), b: await accountWithDevice(server) };
    Object.assign(t, row.setup ? await row.setup(t) : {});
    if (row.prepare) await row.prepare(t);
    const who = row.signer === 'b' ? t.b : t.a;
    const method = row.method ?? (row.route.split(' ')[0]);
    const p = row.path(t);
    const url = p + (row.query ? row.query(t) : '');
    const send = (opts, target = url) => request(server, method, target, opts);
    const signedFor = (target) => signedBody(who.device, who.acct, method, target, row.fields(t));
    const headersFor = (target, digest = '') => signedHeaders(who.device, who.acct, method, target, { digest });
    let good;
    switch (row.form) {
      case 'H': {
        expectError(await send({}), 401, 'unauthorized', 'unsigned');
        const wrong = row.headers ? row.headers(t, { wrong: true }) : headersFor(p + '/x');
        expectError(await send({ headers: wrong }), 401, 'bad_signature', 'signed for another path');
        if (row.badPath) {
          expectError(await send({ headers: headersFor(row.badPath(t)) }, row.badPath(t)), 400, 'bad_request', 'wrong shape');
        }
        good = { headers: row.headers ? row.headers(t) : headersFor(p) };
        break;
      }
      case 'U': {
        const bytes = row.bytes(t);
        const raw = (headers, target) => send({ body: bytes, headers: { 'Content-Type': 'application/octet-stream', ...headers } }, target);
        expectError(await raw({}), 401, 'unauthorized', 'unsigned');
        // Signed without the digest of the bytes: the signature does not cover them.
        expectError(await raw(headersFor(p)), 401, 'bad_signature', 'signed without the bytes');
        expectError(await raw(headersFor(p + '/x', sha256Hex(bytes))), 401, 'bad_signature', 'signed for another path');
        const bad = row.badPath(t);
        expectError(await raw(headersFor(bad, sha256Hex(bytes)), bad), 400, 'bad_request', 'wrong shape');
        good = { body: bytes, headers: { 'Content-Type': 'application/octet-stream', ...headersFor(p, sha256Hex(bytes)) } };
        break;
      }
      case 'B': {
        const { sig, ...unsigned } = signedFor(p);
        expectError(await send({ body: unsigned }), 401, 'unauthorized', 'unsigned');
        expectError(await send({ body: signedFor(p + '/x') }), 401, 'bad_signature', 'signed for another path');
        const bad = row.bad(t);
        const badBody = Array.isArray(bad) ? bad : signedBody(who.device, who.acct, method, p, bad);
        expectError(await send({ body: badBody }), 400, 'bad_request', 'wrong shape');
        good = { body: signedFor(p) };
        break;
      }
      case 'P': {
        const { sig, ...unsigned } = row.body(t);
        expectError(await send({ body: unsigned }), 401, 'unauthorized', 'unsigned');
        expectError(await send({ body: row.body(t, { wrong: true }) }), 401, 'bad_signature', 'proof of another statement');
        expectError(await send({ body: row.body(t, { shape: true }) }), 400, 'bad_request', 'wrong shape');
        good = { body: row.body(t) };
        break;
      }
      case 'N':
        if (row.bad) expectError(await send({ body: row.bad(t) }), 400, 'bad_request', 'wrong shape');
        good = row.body ? { body: row.body(t) } : {};
        break;
      default:
        throw new Error(`row form ${row.form}`);
    }
    const ok = await send(good);
    assert.equal(ok.status, 200, `good call: ${ok.text}`);
    if (row.check) row.check(t, ok);
  });
}
