// The recovery escrow's cap and what a reset leaves the old account's devices.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { canonicalJson } from '../lib/canonical_json.js';
import {
  accountWithDevice, deviceCert, newKey, request, sha256Hex, sign, signedBody, signedHeaders, startServer,
} from './helpers.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.close(); });

const putEscrow = (t, bytes, version) => request(server, 'PUT', '/api/v1/recovery/escrow', {
  body: signedBody(t.device, t.acct, 'PUT', '/api/v1/recovery/escrow',
    { account_id: t.acct, blob: Buffer.alloc(bytes, 7).toString('base64'), blob_version: version }),
});

async function verifiedHandle(t, handle) {
  await request(server, 'POST', '/api/v1/otp/request', { body: { handle, purpose: 'verify' } });
  const code = (await request(server, 'GET', `/_test/otp?handle=${encodeURIComponent(handle)}`)).json.code;
  const sig = sign(t.accountKey, canonicalJson({ account_id: t.acct, handle, purpose: 'verify', v: 1 })).toString('base64');
  const r = await request(server, 'POST', '/api/v1/otp/verify', { body: { account_id: t.acct, code, handle, sig } });
  assert.equal(r.status, 200, r.text);
}

test('an escrow over 4096 bytes is refused whole; a version not above the stored one is stale', async () => {
  const t = await accountWithDevice(server);
  const big = await putEscrow(t, 4097, 5);
  assert.equal(big.status, 413, big.text);
  assert.equal(big.json.error.code, 'too_large');
  assert.equal((await putEscrow(t, 4096, 5)).status, 200);
  const stale = await putEscrow(t, 89, 5);
  assert.equal(stale.status, 409);
  assert.equal(stale.json.error.code, 'stale_version');
  assert.equal((await request(server, 'GET', `/_test/accounts/${t.acct}`)).json.escrow.blob_version, 5);
});

test("after a reset the old account's devices are answered 410 account_reset", async () => {
  const t = await accountWithDevice(server);
  const handle = 'reset-me@example.test';
  await verifiedHandle(t, handle);
  await request(server, 'POST', '/api/v1/otp/request', { body: { handle, purpose: 'reset' } });
  const code = (await request(server, 'GET', `/_test/otp?handle=${encodeURIComponent(handle)}`)).json.code;
  const key = newKey();
  const id = sha256Hex(key.raw);
  const reset = await request(server, 'POST', '/api/v1/accounts/reset', {
    body: { account_pubkey: key.b64, device: deviceCert(key, id, newKey()), escrow: { blob: 'AAAA', blob_version: 1 },
      handle, otp_code: code },
  });
  assert.equal(reset.status, 200, reset.text);
  const roster = `/api/v1/accounts/${t.acct}/roster`;
  const gone = await request(server, 'GET', roster, { headers: signedHeaders(t.device, t.acct, 'GET', roster) });
  assert.equal(gone.status, 410, gone.text);
  assert.equal(gone.json.error.code, 'account_reset');
  const again = await request(server, 'POST', `/api/v1/accounts/${t.acct}/devices`, {
    body: deviceCert(t.accountKey, t.acct, newKey()),
  });
  assert.equal(again.status, 410, again.text);
  const fresh = (await request(server, 'GET', `/_test/accounts/${id}`)).json;
  assert.deepEqual(fresh.handles, [handle]);
});
