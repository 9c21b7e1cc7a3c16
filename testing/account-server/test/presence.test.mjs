// The presence ping and the transfer offers as the presence and offer tests
// rely on them: who counts as online, what a ping hands out, who may offer,
// answer and cancel, and what GET /_test/offers shows.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, test } from 'node:test';
import {
  accountWithDevice, deviceCert, newKey, nowSecs, request, sha256Hex, signedBody, signedHeaders, startServer,
} from './helpers.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.close(); });

// The server's clock is moved on by the tests (each step adds to the last);
// requests are signed at it.
let clockStep = 0;
async function stepClock(secs) {
  clockStep += secs;
  assert.equal((await request(server, 'POST', '/_test/clock', { body: { step: secs } })).status, 200);
}

async function call(who, method, p, fields) {
  return request(server, method, p, { body: signedBody(who.device, who.acct, method, p, fields, { ts: nowSecs() + clockStep }) });
}

async function ok(who, method, p, fields = {}) {
  const r = await call(who, method, p, fields);
  assert.equal(r.status, 200, `${method} ${p}: ${r.text}`);
  return r.json;
}

const ping = (who, fields = {}) => ok(who, 'POST', '/api/v1/presence/ping', fields);

async function secondDevice(a) {
  const device = newKey();
  const reg = await request(server, 'POST', `/api/v1/accounts/${a.acct}/devices`, { body: deviceCert(a.accountKey, a.acct, device, { name: 'laptop' }) });
  assert.equal(reg.status, 200, reg.text);
  return { ...a, device };
}

async function befriend(a, b) {
  assert.equal((await request(server, 'POST', '/_test/friends', { body: { a: a.acct, b: b.acct } })).status, 200);
}

const offer = (from, to) => call(from, 'POST', '/api/v1/transfer/offers',
  { to_account: to.acct, routing: {}, total_size: 3, sealed_payload: Buffer.from('sealed').toString('base64') });

async function testOffer(id) {
  const r = await request(server, 'GET', '/_test/offers');
  return r.json.offers.find((o) => o.offer_id === id);
}

test('a device is online for 60 s after its ping; friends list their online devices', async () => {
  const a = await accountWithDevice(server);
  const b = await accountWithDevice(server);
  const b2 = await secondDevice(b);
  await befriend(a, b);
  await ping(b);
  let reply = await ping(a);
  assert.deepEqual(reply.friend_presence, [{ account: b.acct, online: true, online_devices: [b.device.id] }]);
  await ping(b2);
  // Well inside and well past the 60 s, never at the second itself: the
  // server's clock runs on in real time between the steps.
  await stepClock(50);
  reply = await ping(a);
  assert.deepEqual(reply.friend_presence[0].online_devices, [b.device.id, b2.device.id]);
  await ping(b2);
  await stepClock(20);
  reply = await ping(a);
  assert.deepEqual(reply.friend_presence, [{ account: b.acct, online: true, online_devices: [b2.device.id] }]);
  assert.deepEqual((await ping(b2)).online_devices, [b2.device.id]);
});

test('lan candidates: each other device\'s latest, at most 256 characters', async () => {
  const a = await accountWithDevice(server);
  const a2 = await secondDevice(a);
  const fits = 'A'.repeat(256);
  await ping(a2, { lan_candidate: 'AAAA' });
  await ping(a2, { lan_candidate: fits });
  await ping(a2, { lan_candidate: 'A'.repeat(260) });  // over the cap: the last one stays
  await ping(a2);
  const reply = await ping(a, { lan_candidate: 'BBBB' });
  assert.deepEqual(reply.lan_candidates, { [a2.device.id]: fits });
  assert.deepEqual((await ping(a2)).lan_candidates, { [a.device.id]: 'BBBB' });
});

test('offers go to the own account or a friend; unreachable while no recipient device is online', async () => {
  const a = await accountWithDevice(server);
  const stranger = await accountWithDevice(server);
  const refused = await offer(a, stranger);
  assert.equal(refused.status, 403, refused.text);
  assert.equal(refused.json.error.code, 'not_friends');

  const own = await offer(a, a);
  assert.equal(own.json.status, 'receiver_unreachable', own.text);
  const a2 = await secondDevice(a);
  await ping(a2);
  const status = await request(server, 'GET', `/api/v1/transfer/offers/${own.json.offer_id}/status`);
  assert.equal(status.status, 401);  // the status route is signed
  assert.equal((await offer(a, a)).json.status, 'pending');
  // The sending device is never handed its own offer; the other device is.
  assert.equal((await ping(a)).pending_offers.length, 0);
  assert.equal((await ping(a2)).pending_offers.length, 2);
});

test('pending offers are handed out for 10 minutes; the first answer wins; only the sender cancels', async () => {
  const a = await accountWithDevice(server);
  const b = await accountWithDevice(server);
  const b2 = await secondDevice(b);
  await befriend(a, b);
  await ping(b);
  const id = (await offer(a, b)).json.offer_id;
  assert.deepEqual((await ping(b)).pending_offers.map((o) => o.offer_id), [id]);
  await ok(b, 'POST', `/api/v1/transfer/offers/${id}/respond`, { accept: true });
  const late = await call(b2, 'POST', `/api/v1/transfer/offers/${id}/respond`, { accept: false });
  assert.equal(late.status, 409, late.text);
  assert.equal(late.json.error.code, 'already_answered');
  assert.deepEqual((await ping(b)).pending_offers, []);
  let seen = await testOffer(id);
  assert.equal(seen.status, 'accepted');
  assert.equal(seen.responded_by, b.device.id);
  assert.deepEqual(seen.calls, ['accept', 'decline']);

  // The server's clock runs on in real time between the steps, so the test
  // looks well inside the ten minutes and then well past them, never at the
  // second itself (a loaded machine can take a second between two requests).
  const old = (await offer(a, b)).json.offer_id;
  await stepClock(590);
  await ping(b);
  assert.deepEqual((await ping(b)).pending_offers.map((o) => o.offer_id), [old]);
  await stepClock(20);
  assert.deepEqual((await ping(b)).pending_offers, []);

  const p = `/api/v1/transfer/offers/${old}`;
  const byRecipient = await request(server, 'DELETE', p, {
    headers: signedHeaders(b.device, b.acct, 'DELETE', p, { ts: nowSecs() + clockStep }),
  });
  assert.equal(byRecipient.status, 404, byRecipient.text);
  const bySender = await request(server, 'DELETE', p, {
    headers: signedHeaders(a.device, a.acct, 'DELETE', p, { ts: nowSecs() + clockStep }),
  });
  assert.equal(bySender.status, 200, bySender.text);
  seen = await testOffer(old);
  assert.equal(seen.status, 'cancelled');
  assert.deepEqual(seen.calls, ['delete']);
});

test('a share link opens with its password only while it is complete and not revoked; every refusal reads alike', async () => {
  const a = await accountWithDevice(server);
  const key = crypto.randomBytes(32);
  const verifier = crypto.createHash('sha256').update(key).digest('base64');
  const share = (await ok(a, 'POST', '/api/share', { salt: 'c2FsdA==', verifier, wrapped_k: 'd3JhcHBlZA==', sealed_manifest: 'bWFuaWZlc3Q=', blob_sizes: [3], chunk_size: 1048592 })).share_id;
  const blob = `/api/share/${share}/blob/0`;
  const put = await request(server, 'PUT', blob, {
    body: Buffer.from('abc'),
    headers: { 'Content-Type': 'application/octet-stream', ...signedHeaders(a.device, a.acct, 'PUT', blob, { ts: nowSecs() + clockStep, digest: sha256Hex(Buffer.from('abc')) }) },
  });
  assert.equal(put.status, 200, put.text);
  const open = (proof) => request(server, 'POST', `/s/${share}/open`, { body: { proof } });
  const refused = async (r, why) => {
    assert.equal(r.status, 404, `${why}: ${r.text}`);
    assert.deepEqual(r.json, { error: { code: 'not_found', msg: 'this share cannot be opened' } }, why);
  };
  // Not complete yet: nothing to open, not even the salt.
  await refused(await request(server, 'GET', `/s/${share}`), 'unfinished landing');
  await refused(await open(key.toString('base64')), 'unfinished open');
  await ok(a, 'POST', `/api/share/${share}/complete`);

  const landing = await request(server, 'GET', `/s/${share}`);
  assert.equal(landing.status, 200, landing.text);
  assert.deepEqual(landing.json, { share_id: share, salt: 'c2FsdA==', chunk_size: 1048592, blob_sizes: [3] });
  const opened = await open(key.toString('base64'));
  assert.equal(opened.status, 200, opened.text);
  assert.deepEqual(opened.json, { wrapped_k: 'd3JhcHBlZA==', sealed_manifest: 'bWFuaWZlc3Q=', blobs: [Buffer.from('abc').toString('base64')] });
  for (const [proof, why] of [[crypto.randomBytes(32).toString('base64'), 'a wrong password'], ['', 'no proof'], [verifier, 'the verifier itself']]) await refused(await open(proof), why);
  assert.equal((await open('not base64!')).status, 400);

  const gone = `/api/share/${share}`;
  const del = await request(server, 'DELETE', gone, { headers: signedHeaders(a.device, a.acct, 'DELETE', gone, { ts: nowSecs() + clockStep }) });
  assert.equal(del.status, 200, del.text);
  await refused(await request(server, 'GET', `/s/${share}`), 'revoked landing');
  await refused(await open(key.toString('base64')), 'revoked open');
  await refused(await request(server, 'GET', '/s/NoSuchOne'), 'never made');
});
