// The API as the core's tests meet it: signature forms, refusals and their
// envelopes, the key chain, synced fields, TURN credentials and injection.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, test } from 'node:test';
import { canonicalJson } from '../lib/canonical_json.js';
import { rotationSigningMessage } from '../lib/key_chain.js';
import {
  accountWithDevice, deviceCert, newKey, nowSecs, request, sha256Hex, sign, signedBody, signedHeaders, startServer, syncGetHeaders,
  syncPutBody,
} from './helpers.mjs';

const kTurnSecret = 'test-turn-secret';
let server;
before(async () => { server = await startServer({ args: ['--turn-secret', kTurnSecret] }); });
after(async () => { await server.close(); });

const rosterPath = (acct) => `/api/v1/accounts/${acct}/roster`;
const chainPath = (acct) => `/api/v1/accounts/${acct}/key-chain`;
const fieldsPath = (acct) => `/api/v1/sync/${acct}/fields`;

function expectError(reply, status, code) {
  assert.equal(reply.status, status, reply.text);
  assert.equal(reply.json?.error?.code, code, reply.text);
  assert.equal(typeof reply.json.error.msg, 'string');
}

// An account-rotate link from `pred` to `next`, signed by `signer` (pred by default).
function link(pred, next, { rev = 1, signer = pred, removed = 'ab'.repeat(32) } = {}) {
  const ver = { value: rev, rev, ts: 1700000000000 + rev, writer: 'cd'.repeat(32) };
  const recipients = [crypto.randomBytes(32), crypto.randomBytes(32)];
  const msg = rotationSigningMessage(pred.raw, next.raw, Buffer.from(removed, 'hex'), ver, recipients);
  return {
    v: 1, newAccountPub: next.raw.toString('hex'), removedDeviceId: removed, newRosterVersion: ver,
    rotEphPub: crypto.randomBytes(32).toString('hex'),
    sealed: recipients.map((k) => ({ x25519Pub: k.toString('hex'), env: crypto.randomBytes(48).toString('hex') })),
    sig: sign(signer, msg).toString('hex'),
  };
}

function postLink(a, device, l, extra = {}) {
  return request(server, 'POST', chainPath(a.acct), {
    body: signedBody(device, a.acct, 'POST', chainPath(a.acct), { link: l, ...extra }),
  });
}

test('a signed request is accepted and the same with one byte changed is refused', async () => {
  const a = await accountWithDevice(server);
  const headers = signedHeaders(a.device, a.acct, 'GET', rosterPath(a.acct));
  const ok = await request(server, 'GET', rosterPath(a.acct), { headers });
  assert.equal(ok.status, 200, ok.text);
  assert.equal(ok.json.devices[0].payload.device_id, a.device.id);
  assert.equal(ok.json.genesis_pubkey, a.accountKey.b64);

  const sig = Buffer.from(headers['X-Signature'], 'base64');
  sig[5] ^= 1;
  const mintPath = '/api/v1/turn/credentials';
  const mint = signedBody(a.device, a.acct, 'POST', mintPath, { bytes: 1000, transfer: '0f'.repeat(16) });
  const fields = [{ field: 'x25519.' + a.device.id, revision: 1, updated_at: 5, value: 'AAAA' }];
  const put = syncPutBody(a.device, a.acct, fields);
  const cases = [
    ['headers as signed', 'GET', rosterPath(a.acct), { headers }, 200],
    ['signature byte', 'GET', rosterPath(a.acct), { headers: { ...headers, 'X-Signature': sig.toString('base64') } }, 401],
    ['timestamp', 'GET', rosterPath(a.acct), { headers: { ...headers, 'X-Timestamp': String(Number(headers['X-Timestamp']) + 1) } }, 401],
    ['body as signed', 'POST', mintPath, { body: mint }, 200],
    ['body member', 'POST', mintPath, { body: { ...mint, bytes: 1001 } }, 401],
    ['sync fields as signed', 'PUT', fieldsPath(a.acct), { body: put }, 200],
    ['sync field value', 'PUT', fieldsPath(a.acct), { body: { ...put, fields: [{ ...fields[0], value: 'AAAB' }] } }, 401],
  ];
  for (const [name, method, p, opts, status] of cases) {
    const reply = await request(server, method, p, opts);
    if (status === 200) assert.equal(reply.status, 200, `${name}: ${reply.text}`);
    else expectError(reply, status, 'bad_signature');
  }
});

test('stale timestamps, unknown devices and unknown routes get the envelopes the clients read', async () => {
  const a = await accountWithDevice(server);
  const stale = await request(server, 'GET', fieldsPath(a.acct), {
    headers: syncGetHeaders(a.device, a.acct, { ts: nowSecs() - 301 }),
  });
  expectError(stale, 401, 'stale_timestamp');
  assert.match(stale.json.error.msg, /stale/);
  assert.ok(!Number.isNaN(Date.parse(stale.headers.date)));
  const inWindow = await request(server, 'GET', fieldsPath(a.acct), {
    headers: syncGetHeaders(a.device, a.acct, { ts: nowSecs() - 290 }),
  });
  assert.equal(inWindow.status, 200, inWindow.text);

  const stranger = newKey();
  const unknown = await request(server, 'GET', rosterPath(a.acct), { headers: signedHeaders(stranger, a.acct, 'GET', rosterPath(a.acct)) });
  expectError(unknown, 401, 'unknown_device');
  assert.equal(unknown.json.error.msg, 'unknown device');

  expectError(await request(server, 'GET', '/api/v1/nothing'), 404, 'not_found');
  expectError(await request(server, 'GET', rosterPath('00'.repeat(32)), { headers: signedHeaders(a.device, a.acct, 'GET', rosterPath('00'.repeat(32))) }),
    404, 'unknown_account');
  expectError(await request(server, 'POST', '/api/v1/accounts', { body: Buffer.alloc(4 * 1024 * 1024 + 1, 0x20) }), 413, 'too_large');
});

test('device registration needs the current account key; the same certificate again changes nothing', async () => {
  const a = await accountWithDevice(server);
  const devicesPath = `/api/v1/accounts/${a.acct}/devices`;
  const second = newKey();
  const cert = deviceCert(a.accountKey, a.acct, second, { enrolledAt: 100 });
  const first = await request(server, 'POST', devicesPath, { body: cert });
  assert.equal(first.status, 200, first.text);
  const again = await request(server, 'POST', devicesPath, { body: cert });
  assert.deepEqual(again.json, first.json);
  const renamed = await request(server, 'POST', devicesPath, { body: deviceCert(a.accountKey, a.acct, second, { enrolledAt: 100, name: 'new' }) });
  assert.equal(renamed.json.roster_version, first.json.roster_version + 1);
  expectError(await request(server, 'POST', devicesPath, { body: deviceCert(a.accountKey, a.acct, second, { enrolledAt: 99 }) }),
    409, 'already_registered');

  const refused = [
    ['signed by another key', deviceCert(a.accountKey, a.acct, newKey(), { signer: newKey() }), 'cert_invalid'],
    ['device id of another key', { ...cert, payload: { ...cert.payload, device_pubkey: newKey().b64 } }, 'cert_invalid'],
    ['unknown member', { ...cert, extra: 1 }, 'bad_request'],
    ['enrolled_at as text', { ...cert, payload: { ...cert.payload, enrolled_at: '100' } }, 'bad_request'],
  ];
  for (const [name, body, code] of refused) {
    const reply = await request(server, 'POST', devicesPath, { body });
    assert.equal(reply.json?.error?.code, code, `${name}: ${reply.text}`);
  }
  const snap = await request(server, 'GET', `/_test/accounts/${a.acct}`);
  assert.equal(snap.json.devices.length, 2);
  assert.equal(snap.json.devices[1].payload.name, 'new');
});

test('a key-chain link is accepted after the head and a conflicting one is refused with key_chain_conflict', async () => {
  const a = await accountWithDevice(server);
  const other = newKey();
  await request(server, 'POST', `/api/v1/accounts/${a.acct}/devices`, { body: deviceCert(a.accountKey, a.acct, other) });
  const k1 = newKey();
  const accepted = await postLink(a, a.device, link(a.accountKey, k1));
  assert.equal(accepted.status, 200, accepted.text);
  assert.equal(typeof accepted.json.roster_version, 'number');

  // The other device rotated from the same key at the same time.
  const conflict = await postLink(a, other, link(a.accountKey, newKey()));
  expectError(conflict, 409, 'key_chain_conflict');

  const refused = [
    ['rev not increasing', link(k1, newKey(), { rev: 1 }), 400, 'bad_request'],
    ['genesis key again', link(k1, a.accountKey, { rev: 2 }), 400, 'bad_request'],
    ['v 2', { ...link(k1, newKey(), { rev: 2 }), v: 2 }, 400, 'bad_request'],
    ['short sig', { ...link(k1, newKey(), { rev: 2 }), sig: 'ab'.repeat(63) }, 400, 'bad_request'],
    ['unknown member', { ...link(k1, newKey(), { rev: 2 }), extra: 1 }, 400, 'bad_request'],
  ];
  for (const [name, l, status, code] of refused) {
    const reply = await postLink(a, a.device, l);
    assert.equal(reply.status, status, `${name}: ${reply.text}`);
    assert.equal(reply.json.error.code, code, name);
  }
  expectError(await postLink(a, newKey(), link(k1, newKey(), { rev: 2 })), 401, 'unknown_device');

  // Certificates now need the new key.
  const devicesPath = `/api/v1/accounts/${a.acct}/devices`;
  expectError(await request(server, 'POST', devicesPath, { body: deviceCert(a.accountKey, a.acct, newKey()) }), 400, 'cert_invalid');
  assert.equal((await request(server, 'POST', devicesPath, { body: deviceCert(k1, a.acct, newKey()) })).status, 200);

  const roster = await request(server, 'GET', rosterPath(a.acct), { headers: signedHeaders(a.device, a.acct, 'GET', rosterPath(a.acct)) });
  assert.equal(roster.json.key_chain.length, 1);
  assert.equal(roster.json.key_chain[0].newAccountPub, k1.raw.toString('hex'));
  const snap = await request(server, 'GET', `/_test/accounts/${a.acct}`);
  assert.equal(snap.json.current_pubkey, k1.b64);
  assert.equal(snap.json.genesis_pubkey, a.accountKey.b64);
});

test('synced fields are stored as sent with the signing device as writer', async () => {
  const a = await accountWithDevice(server);
  const put = (fields, signer = a.device) => request(server, 'PUT', fieldsPath(a.acct), {
    body: syncPutBody(a.device, a.acct, fields, { signer }),
  });
  const get = async () => (await request(server, 'GET', fieldsPath(a.acct), {
    headers: syncGetHeaders(a.device, a.acct),
  })).json.fields;

  const value = { nested: [1, null, 'é'], big: 18446744073709551615n };
  assert.equal((await put([{ field: 'x25519.' + a.device.id, revision: 2, updated_at: 50, value: 'AAAA' },
    { field: 'contact.x', revision: 1, updated_at: 9, value }])).text, '{}');
  const raw = await request(server, 'GET', fieldsPath(a.acct), { headers: syncGetHeaders(a.device, a.acct) });
  assert.ok(raw.text.includes('"value":{"big":18446744073709551615,"nested":[1,null,"é"]}'), raw.text);

  // An older version does not undo the stored one; a newer one replaces it
  // (here signed with the account key, which the clients may use instead).
  await put([{ field: 'x25519.' + a.device.id, revision: 1, updated_at: 99, value: 'OLD' }]);
  await put([{ field: 'contact.x', revision: 2, updated_at: 1, value: 'new' }], a.accountKey);
  assert.deepEqual(await get(), [
    { field: 'x25519.' + a.device.id, value: 'AAAA', revision: 2, updated_at: 50, writer: a.device.id },
    { field: 'contact.x', value: 'new', revision: 2, updated_at: 1, writer: a.device.id },
  ]);
  expectError(await put([{ field: 'y', revision: 1, updated_at: 1, value: 1 }], newKey()), 401, 'bad_signature');

  // A test can play a server that substitutes a value.
  await request(server, 'PUT', `/_test/accounts/${a.acct}/fields`, { body: { field: 'x25519.' + a.device.id, value: 'EVIL', writer: 'w' } });
  assert.deepEqual((await get())[0], { field: 'x25519.' + a.device.id, value: 'EVIL', revision: 2, updated_at: 50, writer: 'w' });

  const many = Array.from({ length: 255 }, (_, i) => ({ field: `f${i}`, revision: 1, updated_at: 1, value: i }));
  expectError(await put(many), 409, 'sync_field_limit');
  assert.equal((await get()).length, 2);
  assert.equal((await put(many.slice(0, 254))).status, 200);
});

test('TURN credentials are minted, listed and released per device and transfer', async () => {
  const a = await accountWithDevice(server);
  const loner = newKey();
  const base = '/api/v1/turn/credentials';
  const transfer = 'a1'.repeat(16);

  const withAccount = await request(server, 'POST', base, { body: signedBody(a.device, a.acct, 'POST', base, { bytes: 5, transfer }) });
  assert.equal(withAccount.status, 200, withAccount.text);
  const cred = withAccount.json;
  assert.deepEqual(Object.keys(cred).sort(), ['mode', 'password', 'ttl_secs', 'uris', 'username']);
  assert.equal(cred.password, crypto.createHmac('sha1', kTurnSecret).update(cred.username).digest('base64'));
  assert.deepEqual(cred.uris, ['turn:127.0.0.1:3478?transport=udp']);

  // Without an account: header-signed over the body digest, with the key in X-Device-Pubkey.
  const body = { bytes: 7, transfer };
  const headers = { ...signedHeaders(loner, loner.id, 'POST', base, { digest: sha256Hex(canonicalJson(body)) }), 'X-Device-Pubkey': loner.b64 };
  assert.equal((await request(server, 'POST', base, { body, headers })).status, 200);
  const wrongKey = { ...headers, 'X-Device-Pubkey': newKey().b64 };
  expectError(await request(server, 'POST', base, { body, headers: wrongKey }), 401, 'bad_signature');
  const shared = await request(server, 'GET', base, { headers: { ...signedHeaders(loner, loner.id, 'GET', base), 'X-Device-Pubkey': loner.b64 } });
  assert.equal(shared.status, 200, shared.text);

  const del = (device, acct, t) => request(server, 'DELETE', `${base}/${t}`, {
    headers: { ...signedHeaders(device, acct, 'DELETE', `${base}/${t}`), ...(device === loner ? { 'X-Device-Pubkey': loner.b64 } : {}) },
  });
  assert.equal((await del(a.device, a.acct, transfer)).status, 200);
  expectError(await del(a.device, a.acct, transfer), 404, 'not_found');
  expectError(await del(a.device, a.acct, 'b2'.repeat(16)), 404, 'not_found');

  const turn = (await request(server, 'GET', '/_test/turn')).json;
  const mine = turn.minted.filter((m) => m.transfer === transfer);
  assert.deepEqual(mine.map((m) => [m.device_id, m.account]), [[a.device.id, a.acct], [loner.id, null]]);
  assert.equal(mine[0].username, cred.username);
  assert.deepEqual(turn.released.filter((r) => r.transfer === transfer), [{ transfer, device_id: a.device.id }]);
});

test('injected replies replace normal handling, change nothing, and are logged', async () => {
  const a = await accountWithDevice(server);
  const p = chainPath(a.acct);
  const injected = await request(server, 'POST', '/_test/inject', {
    body: { method: 'POST', path: p, status: 409, body: { error: { code: 'key_chain_conflict', msg: 'forced' } },
      headers: { 'Retry-After': '5' }, times: 2 },
  });
  assert.deepEqual(injected.json, { ok: true });
  await request(server, 'POST', '/_test/inject', { body: { method: 'GET', path: `/api/v1/accounts/${a.acct}/`, prefix: true, status: 503, body: { code: 'internal', message: 'x' } } });

  for (let i = 0; i < 2; i++) {
    const reply = await postLink(a, a.device, link(a.accountKey, newKey()));
    expectError(reply, 409, 'key_chain_conflict');
    assert.equal(reply.json.error.msg, 'forced');
    assert.equal(reply.headers['retry-after'], '5');
  }
  assert.equal((await request(server, 'GET', `/_test/accounts/${a.acct}`)).json.key_chain.length, 0);
  assert.equal((await postLink(a, a.device, link(a.accountKey, newKey()))).status, 200);

  const prefixed = await request(server, 'GET', rosterPath(a.acct));
  assert.equal(prefixed.status, 503);
  assert.deepEqual(prefixed.json, { code: 'internal', message: 'x' });

  const log = (await request(server, 'GET', '/_test/requests')).json;
  assert.deepEqual(log.slice(-4), [
    { method: 'POST', path: p, status: 409 }, { method: 'POST', path: p, status: 409 },
    { method: 'POST', path: p, status: 200 }, { method: 'GET', path: rosterPath(a.acct), status: 503 },
  ]);
  assert.ok(log.every((r) => !r.path.startsWith('/_test')));
});

test('--turn-uri names the TURN servers of minted and shared credentials', async () => {
  const uris = ['turn:192.0.2.10:3478?transport=udp', 'turn:192.0.2.10:3479?transport=udp'];
  const s = await startServer({ args: ['--turn-secret', kTurnSecret, ...uris.flatMap((u) => ['--turn-uri', u])] });
  const a = await accountWithDevice(s);
  const base = '/api/v1/turn/credentials';
  const minted = await request(s, 'POST', base, { body: signedBody(a.device, a.acct, 'POST', base, { bytes: 1, transfer: 'c3'.repeat(16) }) });
  assert.equal(minted.status, 200, minted.text);
  assert.deepEqual(minted.json.uris, uris);
  const shared = await request(s, 'GET', base, { headers: signedHeaders(a.device, a.acct, 'GET', base) });
  assert.equal(shared.status, 200, shared.text);
  assert.deepEqual(shared.json.uris, uris);
  await s.close();
});
