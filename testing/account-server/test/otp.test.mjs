// One-time codes: their lifetime, the wrong-code limit and the set-primary proof.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { canonicalJson } from '../lib/canonical_json.js';
import { accountWithDevice, request, sign, startServer } from './helpers.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.close(); });

const proof = (t, statement) => sign(t.accountKey, canonicalJson(statement)).toString('base64');

async function askCode(handle) {
  const r = await request(server, 'POST', '/api/v1/otp/request', { body: { handle, purpose: 'verify' } });
  assert.equal(r.status, 200, r.text);
  return (await request(server, 'GET', `/_test/otp?handle=${encodeURIComponent(handle)}`)).json.code;
}

function verify(t, handle, code) {
  return request(server, 'POST', '/api/v1/otp/verify', {
    body: { account_id: t.acct, code, handle, sig: proof(t, { account_id: t.acct, handle, purpose: 'verify', v: 1 }) },
  });
}

const wrongOf = (code) => (code === '000000' ? '000001' : '000000');

test('a code lives 600 s; the fifth wrong try spends it', async () => {
  const t = await accountWithDevice(server);
  const code = await askCode('late@example.test');
  await request(server, 'POST', '/_test/clock', { body: { step: 600 } });
  const late = await verify(t, 'late@example.test', code);
  assert.equal(late.json.error.code, 'otp_expired', late.text);
  await request(server, 'POST', '/_test/clock', { body: { step: -600 } });

  const fresh = await askCode('tries@example.test');
  for (let i = 1; i <= 4; i += 1) {
    const r = await verify(t, 'tries@example.test', wrongOf(fresh));
    assert.equal(r.json.error.code, 'otp_bad_code', `try ${i}: ${r.text}`);
  }
  const fifth = await verify(t, 'tries@example.test', wrongOf(fresh));
  assert.equal(fifth.json.error.code, 'otp_attempts_exceeded', fifth.text);
  const spent = await verify(t, 'tries@example.test', fresh);
  assert.equal(spent.json.error.code, 'otp_bad_code', spent.text);
});

test('the primary handle is set under a "set_primary" proof with its time', async () => {
  const t = await accountWithDevice(server);
  const handle = 'p@example.test';
  assert.equal((await verify(t, handle, await askCode(handle))).status, 200);
  const sent = await request(server, 'POST', '/api/v1/otp/request', {
    body: { account_id: t.acct, handle, purpose: 'change_primary', sig: proof(t, { account_id: t.acct, handle, purpose: 'change_primary', v: 1 }) },
  });
  assert.equal(sent.status, 200, sent.text);
  const code = (await request(server, 'GET', `/_test/otp?handle=${handle}`)).json.code;
  const ts = Math.floor(Date.now() / 1000);
  const body = (purpose) => ({ account_id: t.acct, code, handle, ts, sig: proof(t, { account_id: t.acct, handle, purpose, ts, v: 2 }) });
  const old = await request(server, 'POST', '/api/v1/directory/primary', { body: body('change_primary') });
  assert.equal(old.status, 401, old.text);
  const r = await request(server, 'POST', '/api/v1/directory/primary', { body: body('set_primary') });
  assert.equal(r.status, 200, r.text);
});
