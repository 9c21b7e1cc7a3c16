// The launch contract the C++ fixture relies on: the first line, a quiet
// standard output, the TLS pair made once per folder even by servers started
// together, and the ways the server ends.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http2 from 'node:http2';
import path from 'node:path';
import { test } from 'node:test';
import { request, startServer, tempDir } from './helpers.mjs';

test('servers started together on a fresh folder share one TLS pair and print one line each', async () => {
  const parent = tempDir();
  const dir = path.join(parent, 'tls');
  const servers = await Promise.all([1, 2, 3].map(() => startServer({ tlsDir: dir })));
  const certPath = path.join(dir, 'cert.pem');
  const cert = fs.readFileSync(certPath);
  assert.ok(new crypto.X509Certificate(cert).checkPrivateKey(crypto.createPrivateKey(fs.readFileSync(path.join(dir, 'key.pem')))));
  for (const s of servers) {
    assert.deepEqual(Object.keys(JSON.parse(s.first)), ['port', 'cert']);
    assert.equal(s.info.cert, certPath);
    // Each serves the certificate now in the folder.
    const reply = await request(s, 'GET', '/_test/requests');
    assert.deepEqual(reply.json, []);
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), ['cert.pem', 'key.pem']);

  // A later server keeps the pair it finds.
  const later = await startServer({ tlsDir: dir });
  assert.deepEqual(fs.readFileSync(certPath), cert);
  servers.push(later);
  for (const s of servers) {
    assert.deepEqual(await s.close(), { code: 0, signal: null });
    assert.deepEqual(s.extra, []);
  }
  fs.rmSync(parent, { recursive: true, force: true });
});

test('replies over HTTP/2 are the same as over HTTP/1.1, bodiless statuses included', async () => {
  const s = await startServer();
  await request(s, 'POST', '/_test/inject', { body: { method: 'GET', path: '/empty', status: 204, body: { a: 1 } } });
  const session = http2.connect(`https://127.0.0.1:${s.info.port}`, { ca: fs.readFileSync(s.info.cert) });
  const get = (p) => new Promise((resolve, reject) => {
    const stream = session.request({ ':path': p });
    let status;
    const chunks = [];
    stream.on('response', (h) => { status = h[':status']; });
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => resolve({ status, text: Buffer.concat(chunks).toString() }));
    stream.on('error', reject);
  });
  assert.deepEqual(await get('/empty'), { status: 204, text: '' });
  assert.deepEqual(await get('/api/v1/none'), { status: 404, text: '{"error":{"code":"not_found","msg":"no route GET /api/v1/none"}}' });
  session.close();
  await s.close();
});

test('the server ends on SIGTERM and SIGINT', async () => {
  for (const sig of ['SIGTERM', 'SIGINT']) {
    const s = await startServer();
    s.child.kill(sig);
    const end = await s.exited;
    fs.rmSync(s.tlsDir, { recursive: true, force: true });
    assert.equal(end.code, 0, sig);
  }
});
