// An independent reader of a share link, written from the formats alone with
// node:crypto: given what the server keeps of a share (the record and the
// blobs, as GET /_test/shares/{id} returns it) and the password, it derives
// the keys, checks the verifier, opens the manifest and writes each file.
//
//   node read_share.mjs RECORD.json PASSWORD OUT_DIR
//
// Exit 0 with the manifest's text, then one line per file written; 2 for a wrong password; 1 otherwise.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const kIterations = 600000;
const kSealedChunk = 1048576 + 16;
const kFileLabel = 'quorvane share file v1';

function open(key, nonce, sealed) {
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

export function readShare(stored, password) {
  const record = stored.record;
  const salt = Buffer.from(record.salt, 'base64');
  const derived = crypto.pbkdf2Sync(Buffer.from(password, 'utf8'), salt, kIterations, 64, 'sha256');
  const verifier = crypto.createHash('sha256').update(derived.subarray(0, 32)).digest('base64');
  if (verifier !== record.verifier) {
    const e = new Error('wrong password');
    e.code = 'WRONG_PASSWORD';
    throw e;
  }
  const k = open(derived.subarray(32, 64), Buffer.alloc(12), Buffer.from(record.wrapped_k, 'base64'));
  const sealedManifest = Buffer.from(record.sealed_manifest, 'base64');
  const manifestText = open(k, sealedManifest.subarray(0, 12), sealedManifest.subarray(12)).toString('utf8');
  const manifest = JSON.parse(manifestText);
  const files = manifest.files.map((f) => {
    const fileKey = Buffer.from(crypto.hkdfSync('sha256', k, Buffer.alloc(0), Buffer.from(kFileLabel + f.blob_id), 32));
    const blob = Buffer.from(stored.blobs[f.blob_id], 'base64');
    const parts = [];
    for (let j = 0, at = 0; at < blob.length; j += 1, at += kSealedChunk) {
      const nonce = Buffer.alloc(12);
      nonce.writeBigUInt64BE(BigInt(j), 4);
      parts.push(open(fileKey, nonce, blob.subarray(at, Math.min(at + kSealedChunk, blob.length))));
    }
    const bytes = Buffer.concat(parts);
    if (bytes.length !== f.size || parts.length !== f.chunks) throw new Error(`${f.name}: ${bytes.length} bytes in ${parts.length} chunks`);
    return { name: f.name, bytes };
  });
  return { manifestText, manifest, files };
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) {
  const [recordFile, password, outDir] = process.argv.slice(2);
  try {
    const { manifestText, files } = readShare(JSON.parse(fs.readFileSync(recordFile, 'utf8')), password);
    fs.mkdirSync(outDir, { recursive: true });
    console.log(manifestText);
    for (const f of files) {
      fs.writeFileSync(path.join(outDir, path.basename(f.name)), f.bytes);
      console.log(f.name);
    }
  } catch (e) {
    console.error(e.message);
    process.exit(e.code === 'WRONG_PASSWORD' ? 2 : 1);
  }
}
