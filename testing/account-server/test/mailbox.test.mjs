// The mailbox's rules: who may be sent to, what a finalize checks, what a
// listing holds and in which order, the sender's receipt, and the drop of a
// connection without an answer.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  accountWithDevice, request, sha256Hex, signedBody, signedHeaders, startServer,
} from './helpers.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.close(); });

const post = (who, p, fields) => request(server, 'POST', p, { body: signedBody(who.device, who.acct, 'POST', p, fields) });
const getSigned = (who, p) => request(server, 'GET', p, { headers: signedHeaders(who.device, who.acct, 'GET', p) });
const putBlock = (who, item, n, bytes) => {
  const p = `/api/v1/mailbox/${item}/blocks/${n}`;
  return request(server, 'POST', p, { body: bytes, headers: { 'Content-Type': 'application/octet-stream',
    ...signedHeaders(who.device, who.acct, 'POST', p, { digest: sha256Hex(bytes) }) } });
};

// An item of the given blocks from a to (b, device), finalized unless told.
async function send(a, b, device, blocks, { batch, finalize = true, fileHash } = {}) {
  const fields = {
    to_account: b.acct, to_device: device, size_bytes: blocks.reduce((n, x) => n + x.length, 0),
    block_size: Math.max(...blocks.map((x) => x.length)), block_count: blocks.length,
    file_hash: fileHash ?? sha256Hex(Buffer.concat(blocks)), ttl_seconds: 0, ...(batch ?? {}),
  };
  const made = await post(a, '/api/v1/mailbox', fields);
  assert.equal(made.status, 200, made.text);
  const item = made.json.item_id;
  for (const [n, bytes] of blocks.entries()) assert.equal((await putBlock(a, item, n, bytes)).status, 200);
  const done = finalize ? await post(a, `/api/v1/mailbox/${item}/finalize`, {}) : null;
  return { item, made: made.json, done };
}

test('an item names a registered account and one of its devices or none', async () => {
  const a = await accountWithDevice(server);
  const b = await accountWithDevice(server);
  const base = { size_bytes: 1, block_size: 1, block_count: 1, file_hash: 'a'.repeat(64), ttl_seconds: 0 };
  const cases = [
    { what: 'an unknown account', fields: { to_account: 'f'.repeat(64), to_device: '' }, status: 404 },
    { what: "another account's device", fields: { to_account: b.acct, to_device: a.device.id }, status: 400 },
    { what: 'a file hash that is no digest', fields: { to_account: b.acct, to_device: '', file_hash: 'h' }, status: 400 },
    { what: 'any device of the account', fields: { to_account: b.acct, to_device: '' }, status: 200 },
  ];
  for (const c of cases) {
    const r = await post(a, '/api/v1/mailbox', { ...base, ...c.fields });
    assert.equal(r.status, c.status, `${c.what}: ${r.text}`);
    if (r.status === 200) {
      assert.match(r.json.item_id, /^[0-9a-f]{32}$/);
      assert.ok(r.json.expires_at - Math.floor(Date.now() / 1000) > 6 * 24 * 3600, 'ttl 0 is a week');
    }
  }
});

test('blocks stay within their size and a finalize checks every block against the digest and total', async () => {
  const a = await accountWithDevice(server);
  const b = await accountWithDevice(server);
  const blocks = [Buffer.from('block0'), Buffer.from('b1')];
  const made = await send(a, b, b.device.id, blocks, { finalize: false });
  assert.equal((await putBlock(a, made.item, 1, Buffer.from('too long'))).status, 400);
  assert.equal((await putBlock(a, made.item, 2, Buffer.from('b'))).status, 400);
  const wrong = await send(a, b, b.device.id, blocks, { fileHash: 'b'.repeat(64) });
  assert.equal(wrong.done.status, 400, wrong.done.text);
  const missing = await send(a, b, b.device.id, blocks, { finalize: false });
  const fresh = await post(a, '/api/v1/mailbox', { to_account: b.acct, to_device: '', size_bytes: 6, block_size: 6,
    block_count: 2, file_hash: sha256Hex(blocks[0]), ttl_seconds: 0 });
  assert.equal((await putBlock(a, fresh.json.item_id, 0, blocks[0])).status, 200);
  assert.equal((await post(a, `/api/v1/mailbox/${fresh.json.item_id}/finalize`, {})).status, 409);
  assert.equal((await post(a, `/api/v1/mailbox/${missing.item}/finalize`, {})).status, 200);
});

test('a listing holds the finalized items for the device in creation order and completing one gives the receipt', async () => {
  const a = await accountWithDevice(server);
  const b = await accountWithDevice(server);
  const batch = { batch_ref: 'r1', batch_total: 2 };
  const first = await send(a, b, b.device.id, [Buffer.from('x')], { batch });
  const unfinished = await send(a, b, b.device.id, [Buffer.from('y')], { finalize: false });
  const second = await send(a, b, '', [Buffer.from('z')], { batch });
  const listed = await getSigned(b, '/api/v1/mailbox');
  assert.equal(listed.status, 200, listed.text);
  assert.deepEqual(listed.json.items.map((i) => [i.item_id, i.batch_ref, i.batch_total]),
    [[first.item, 'r1', 2], [second.item, 'r1', 2]]);
  assert.ok(!listed.json.items.some((i) => i.item_id === unfinished.item));
  const receipts = async () => (await post(a, '/api/v1/presence/ping', {})).json.sent_receipts;
  assert.deepEqual((await request(server, 'GET', '/_test/mailbox')).json.items.filter((i) => i.item_id === first.item)
    .map((i) => i.receipt), ['delivered']);
  assert.equal((await post(b, `/api/v1/mailbox/${first.item}/complete`, {})).status, 200);
  const dump = (await request(server, 'GET', '/_test/mailbox')).json.items.find((i) => i.item_id === first.item);
  assert.equal(dump.receipt, 'downloaded');
  assert.deepEqual(dump.blocks, []);
  assert.equal((await getSigned(b, `/api/v1/mailbox/${first.item}/blocks/0`)).status, 404);
  assert.ok((await receipts()).some((r) => r.item_id === first.item && r.state === 'downloaded'));
});

test('a drop injection closes the connection without an answer', async () => {
  const a = await accountWithDevice(server);
  const p = '/api/v1/mailbox';
  assert.equal((await request(server, 'POST', '/_test/inject', { body: { method: 'GET', path: p, drop: true } })).status, 200);
  await assert.rejects(getSigned(a, p));
  assert.equal((await getSigned(a, p)).status, 200);
});
