// The signalling hub at "/ws", over --plain: registration by proof, relaying,
// the control API and its faults.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
import readline from 'node:readline';
import { test } from 'node:test';
import WebSocket from 'ws';
import { serverJs } from './helpers.mjs';
import { registerMessage } from '../lib/signal_hub.js';

async function startPlain() {
  const child = spawn(process.execPath, [serverJs, '--plain'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const first = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('server exited before its first line')));
  });
  const info = JSON.parse(first);
  return { info, async close() { child.stdin.end(); await exited; } };
}

function control(server, method, path, body) {
  return new Promise((resolve, reject) => {
    const bytes = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const req = http.request({ host: '127.0.0.1', port: server.info.port, method, path,
      headers: bytes ? { 'Content-Type': 'application/json', 'Content-Length': bytes.length } : {} }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(Buffer.concat(chunks).toString() || 'null') }));
    });
    req.on('error', reject);
    req.end(bytes);
  });
}

function device() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return { raw, privateKey, id: crypto.createHash('sha256').update(raw).digest('hex') };
}

// A socket that hands out its frames one by one.
function open(server) {
  const ws = new WebSocket(`ws://127.0.0.1:${server.info.port}/ws`);
  const queue = [];
  const waiters = [];
  ws.on('message', (d) => {
    const f = JSON.parse(d.toString());
    const w = waiters.shift();
    if (w) w(f); else queue.push(f);
  });
  ws.next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiters.push(r)));
  ws.sendFrame = (f) => ws.send(JSON.stringify(f));
  return new Promise((resolve, reject) => { ws.once('open', () => resolve(ws)); ws.once('error', reject); });
}

async function register(server, dev, authority = `127.0.0.1:${server.info.port}`) {
  const ws = await open(server);
  ws.sendFrame({ v: 1, t: 'register', device_id: dev.id, payload: dev.raw.toString('base64') });
  const challenge = await ws.next();
  assert.equal(challenge.t, 'challenge');
  const nonce = Buffer.from(challenge.nonce, 'base64');
  assert.equal(nonce.length, 32);
  const sig = crypto.sign(null, registerMessage(authority, nonce), dev.privateKey);
  ws.sendFrame({ v: 1, t: 'register_proof', sig: sig.toString('base64') });
  return { ws, answer: await ws.next() };
}

// Two devices, each registered on its own connection.
async function registerTwo(server) {
  const a = device();
  const b = device();
  const ra = await register(server, a);
  const rb = await register(server, b);
  assert.equal(ra.answer.t, 'registered');
  assert.equal(rb.answer.t, 'registered');
  return { a, b, ra, rb };
}

test('two devices register, relay and hear of an offline peer', async () => {
  const server = await startPlain();
  try {
    const { a, b, ra, rb } = await registerTwo(server);
    ra.ws.sendFrame({ v: 1, t: 'send', to: b.id, payload: 'AAE=' });
    assert.deepEqual(await rb.ws.next(), { v: 1, t: 'deliver', from: a.id, payload: 'AAE=' });
    ra.ws.sendFrame({ v: 1, t: 'send', to: 'nobody', payload: 'AA==' });
    assert.deepEqual(await ra.ws.next(), { v: 1, t: 'peer_offline', to: 'nobody' });
    const seen = await control(server, 'GET', '/_test/signal');
    assert.deepEqual(new Set(seen.json.registered), new Set([a.id, b.id]));
    assert.ok(seen.json.frames.some((f) => f.direction === 'out' && f.type === 'deliver' && f.peer === b.id));
    assert.equal((await control(server, 'POST', '/_test/signal/push', { to: a.id, frame: { v: 1, t: 'offer_notify' } })).status, 200);
    assert.equal((await ra.ws.next()).t, 'offer_notify');
    ra.ws.close();
    rb.ws.close();
  } finally {
    await server.close();
  }
});

test('the frame log names the kind of each relayed line, never its contents', async () => {
  const server = await startPlain();
  try {
    const { b, ra, rb } = await registerTwo(server);
    const chunk = (more, text) => Buffer.concat([Buffer.from([more ? 1 : 0]), Buffer.from(text)]).toString('base64');
    const sends = [
      chunk(false, '{"type":"seal-salt","salt":"00"}'),
      chunk(true, '{"type":"session-hello","sessionId":"'),
      chunk(false, 'ab"}'),
      chunk(false, '{"type":"sealed","frame":"x"}'),
    ];
    for (const payload of sends) {
      ra.ws.sendFrame({ v: 1, t: 'send', to: b.id, payload });
      await rb.ws.next();
    }
    const seen = await control(server, 'GET', '/_test/signal');
    const lines = seen.json.frames.filter((f) => f.direction === 'in' && f.type === 'send').map((f) => f.line ?? null);
    assert.deepEqual(lines, ['seal-salt', 'session-hello', null, 'sealed']);
    assert.ok(!JSON.stringify(seen.json).includes('salt":"00'));
    ra.ws.close();
    rb.ws.close();
  } finally {
    await server.close();
  }
});

test('a proof made for another authority, or a key that is not the id, is refused', async () => {
  const server = await startPlain();
  try {
    const a = device();
    const wrongHost = await register(server, a, 'elsewhere.example');
    assert.deepEqual([wrongHost.answer.t, wrongHost.answer.code], ['error', 'bad_proof']);
    const ws = await open(server);
    ws.sendFrame({ v: 1, t: 'register', device_id: device().id, payload: a.raw.toString('base64') });
    assert.deepEqual([(await ws.next()).code], ['bad_register']);
    assert.deepEqual((await control(server, 'GET', '/_test/signal')).json.registered, []);
  } finally {
    await server.close();
  }
});

test('the fault control refuses the next registrations with its code and message', async () => {
  const server = await startPlain();
  try {
    assert.equal((await control(server, 'POST', '/_test/signal/fault', { kind: 'refuse', code: 'c', msg: 'm' })).status, 200);
    const r = await register(server, device());
    assert.deepEqual([r.answer.t, r.answer.code, r.answer.msg], ['error', 'c', 'm']);
    assert.equal((await control(server, 'POST', '/_test/signal/fault', { kind: 'bogus' })).status, 400);
    await control(server, 'POST', '/_test/signal/fault', { kind: 'none' });
    assert.equal((await register(server, device())).answer.t, 'registered');
  } finally {
    await server.close();
  }
});
