// Test helpers: a server started exactly as the C++ fixture starts it, a
// small HTTPS client that trusts its certificate, and key and signing
// helpers built on Node's crypto.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { canonicalJson } from '../lib/canonical_json.js';

export const serverJs = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.js');

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'qv-account-server-'));
}

// Starts server.js with its stdin on a pipe; resolves once the first line is
// read. close() ends stdin (the server exits on its own) and waits.
export async function startServer({ tlsDir, args = [] } = {}) {
  const ownDir = tlsDir === undefined;
  if (ownDir) tlsDir = tempDir();
  const child = spawn(process.execPath, [serverJs, '--tls-dir', tlsDir, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', () => reject(new Error('server exited before its first line')));
  });
  const extra = [];
  lines.on('line', (l) => extra.push(l));
  const info = JSON.parse(first);
  const ca = fs.readFileSync(info.cert);
  return {
    child, info, first, extra, exited, tlsDir,
    agent: new https.Agent({ ca, keepAlive: false }),
    async close() {
      child.stdin.end();
      const end = await exited;
      if (ownDir) fs.rmSync(tlsDir, { recursive: true, force: true });
      return end;
    },
  };
}

// One request. body: an object (written as compact JSON), a string or a
// Buffer. Resolves to {status, headers, text, json}.
export function request(server, method, urlPath, { body, headers = {} } = {}) {
  let bytes;
  if (body === undefined) bytes = undefined;
  else if (Buffer.isBuffer(body)) bytes = body;
  else if (typeof body === 'string') bytes = Buffer.from(body);
  else bytes = canonicalJson(body);
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: server.info.port, method, path: urlPath, agent: server.agent,
      headers: { ...(bytes ? { 'Content-Type': 'application/json', 'Content-Length': bytes.length } : {}), ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    // A guard against a hung run, never a timing assertion: a request left
    // unanswered fails naming itself rather than the whole file timing out.
    req.setTimeout(60_000, () => req.destroy(new Error(`${method} ${urlPath}: no answer in 60 s`)));
    req.on('error', reject);
    req.end(bytes);
  });
}

// ---- keys and signatures

export function newKey() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return { privateKey, raw, b64: raw.toString('base64'), id: sha256Hex(raw) };
}

export const sign = (key, bytes) => crypto.sign(null, bytes, key.privateKey);
export const sha256Hex = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
export const nowSecs = () => Math.floor(Date.now() / 1000);

export function contract(accountId, method, urlPath, ts, bodySha256 = '') {
  return canonicalJson({ account_id: accountId, body_sha256: bodySha256, method, path: urlPath, ts, v: 1 });
}

// Headers of a header-signed request.
export function signedHeaders(device, accountId, method, urlPath, { ts = nowSecs(), digest = '' } = {}) {
  return {
    'X-Device-ID': device.id,
    'X-Timestamp': String(ts),
    'X-Signature': sign(device, contract(accountId, method, urlPath, ts, digest)).toString('base64'),
  };
}

// Headers of the synced-fields read, whose contract has the fixed path
// "/api/v1/sync/fields" and no body digest.
export function syncGetHeaders(device, accountId, { ts = nowSecs(), signer = device } = {}) {
  const message = canonicalJson({ account_id: accountId, method: 'GET', path: '/api/v1/sync/fields', ts, v: 1 });
  return { 'X-Device-ID': device.id, 'X-Timestamp': String(ts), 'X-Signature': sign(signer, message).toString('base64') };
}

// The body of a synced-fields push by `writer`; sig signs
// {account_id, fields, v: 1}, with the writer's key unless `signer` is given.
export function syncPutBody(writer, accountId, fields, { signer = writer } = {}) {
  return { fields, writer_device_id: writer.id,
    sig: sign(signer, canonicalJson({ account_id: accountId, fields, v: 1 })).toString('base64') };
}

// A body-signed body: `fields` plus device_id, ts and sig.
export function signedBody(device, accountId, method, urlPath, fields, { ts = nowSecs() } = {}) {
  const body = { ...fields, device_id: device.id, ts };
  const digest = sha256Hex(canonicalJson(body));
  return { ...body, sig: sign(device, contract(accountId, method, urlPath, ts, digest)).toString('base64') };
}

export function deviceCert(accountKey, accountId, device, { name = 'desk', enrolledAt = 1700000000, signer = accountKey } = {}) {
  const payload = {
    account_id: accountId, device_id: device.id, device_pubkey: device.b64, enrolled_at: enrolledAt, name, type: 'desktop', v: 1,
  };
  return { payload, sig: sign(signer, canonicalJson(payload)).toString('base64') };
}

// A new account with one registered device: {accountKey, acct, device}.
export async function accountWithDevice(server) {
  const accountKey = newKey();
  const created = await request(server, 'POST', '/api/v1/accounts', { body: { account_pubkey: accountKey.b64 } });
  if (created.status !== 200) throw new Error(`create account: ${created.text}`);
  const acct = created.json.account_id;
  const device = newKey();
  const reg = await request(server, 'POST', `/api/v1/accounts/${acct}/devices`, { body: deviceCert(accountKey, acct, device) });
  if (reg.status !== 200) throw new Error(`register device: ${reg.text}`);
  return { accountKey, acct, device };
}
