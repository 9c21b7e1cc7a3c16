// The server's TLS certificate and key: DIR/cert.pem and DIR/key.pem, made
// once with the openssl tool when they are missing (self-signed P-256 for
// localhost and 127.0.0.1, valid 7 days). Clients trust DIR/cert.pem as
// their CA file.
//
// Several servers may start at once on one DIR. The pair is only checked and
// written under a lock file (created exclusively), and each file is written
// under a temporary name and renamed, so no server ever reads half a pair or
// a key from one run with a certificate from another.

import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const kLockName = '.tls.lock';
// A lock older than this was left by a process that died while holding it.
const kStaleLockMs = 60_000;

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function acquireLock(lockPath) {
  for (;;) {
    try {
      const fd = fs.openSync(lockPath, 'wx');
      fs.writeSync(fd, `${process.pid}\n`);
      fs.closeSync(fd);
      return;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    try {
      if (Date.now() - fs.statSync(lockPath).mtimeMs > kStaleLockMs) fs.rmSync(lockPath, { force: true });
    } catch {
      // gone meanwhile: try again
    }
    sleep(20);
  }
}

// The pair when both files exist and the key belongs to the certificate.
function readPair(certPath, keyPath) {
  try {
    const cert = fs.readFileSync(certPath);
    const key = fs.readFileSync(keyPath);
    if (!new crypto.X509Certificate(cert).checkPrivateKey(crypto.createPrivateKey(key))) return null;
    return { cert, key };
  } catch {
    return null;
  }
}

function generate(dir, certPath, keyPath) {
  const tag = `${process.pid}.${crypto.randomBytes(4).toString('hex')}`;
  const tmpKey = path.join(dir, `key.pem.tmp.${tag}`);
  const tmpCert = path.join(dir, `cert.pem.tmp.${tag}`);
  try {
    // Fixed arguments and paths only; no shell.
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', tmpKey, '-out', tmpCert, '-days', '7', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    fs.chmodSync(tmpKey, 0o600);
    fs.renameSync(tmpKey, keyPath);
    fs.renameSync(tmpCert, certPath);
  } finally {
    fs.rmSync(tmpKey, { force: true });
    fs.rmSync(tmpCert, { force: true });
  }
}

// Returns {cert, key, certPath} for DIR (created when missing), generating
// the pair when it is missing or does not match.
export function ensureTlsFiles(dir) {
  const abs = path.resolve(dir);
  fs.mkdirSync(abs, { recursive: true });
  const certPath = path.join(abs, 'cert.pem');
  const keyPath = path.join(abs, 'key.pem');
  const lockPath = path.join(abs, kLockName);
  acquireLock(lockPath);
  try {
    let pair = readPair(certPath, keyPath);
    if (!pair) {
      generate(abs, certPath, keyPath);
      pair = readPair(certPath, keyPath);
      if (!pair) throw new Error(`the certificate generated in ${abs} does not match its key`);
    }
    return { ...pair, certPath };
  } finally {
    fs.rmSync(lockPath, { force: true });
  }
}
