// What the page that opens a share link does in its reader's browser, for the
// window suites: the link and its password in, the files out. The password
// key is derived here and only its first half's proof reaches the server;
// the content key, the manifest and every file are opened here.
import { createDecipheriv, hkdfSync, pbkdf2Sync } from 'node:crypto';

// The HKDF info head of each file's key; the file's decimal index follows it.
// It is the one the program seals with (core/domain/crypto/labels.h).
const kShareFileKey = 'quorvane share file v1';
const kChunk = 1048576;
const kTag = 16;

function openGcm(key, nonce, sealed) {
  const d = createDecipheriv('aes-256-gcm', key, nonce);
  d.setAuthTag(sealed.subarray(sealed.length - kTag));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - kTag)), d.final()]);
}

// An error that carries the server's reply.
class Refused extends Error {
  constructor(status, body) {
    super(`the share was refused: ${status} ${body}`);
    this.status = status;
  }
}

async function json(res) {
  const text = await res.text();
  if (!res.ok) throw new Refused(res.status, text);
  return JSON.parse(text);
}

// The files of the share at `link` ("<origin>/s/<id>"), opened with
// `password`: [{ name, size, bytes }], in the share's order. A refusal
// throws an error whose `status` is the server's.
export async function openShareLink(link, password) {
  const landing = await json(await fetch(link));
  const d = pbkdf2Sync(Buffer.from(password, 'utf8'), Buffer.from(landing.salt, 'base64'), 600_000, 64, 'sha256');
  const opened = await json(await fetch(`${link}/open`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ proof: d.subarray(0, 32).toString('base64') }) }));
  const k = openGcm(d.subarray(32), Buffer.alloc(12), Buffer.from(opened.wrapped_k, 'base64'));
  const sealed = Buffer.from(opened.sealed_manifest, 'base64');
  const manifest = JSON.parse(openGcm(k, sealed.subarray(0, 12), sealed.subarray(12)).toString('utf8'));
  return manifest.files.map((f, i) => {
    const key = Buffer.from(hkdfSync('sha256', k, Buffer.alloc(0), Buffer.from(`${kShareFileKey}${i}`), 32));
    const blob = Buffer.from(opened.blobs[Number(f.blob_id)], 'base64');
    const parts = [];
    for (let j = 0, at = 0; at < blob.length; j++, at += kChunk + kTag) {
      const nonce = Buffer.alloc(12);
      nonce.writeBigUInt64BE(BigInt(j), 4);
      parts.push(openGcm(key, nonce, blob.subarray(at, Math.min(at + kChunk + kTag, blob.length))));
    }
    return { name: f.name, size: f.size, bytes: Buffer.concat(parts) };
  });
}
