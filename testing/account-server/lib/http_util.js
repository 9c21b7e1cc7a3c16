// Request bodies under a cap, and JSON replies.

import { canonicalJson } from './canonical_json.js';

export const kBodyLimit = 4 * 1024 * 1024;
export const kBlockLimit = kBodyLimit + 64 * 1024;
// A share's blob is a whole file sealed, as large as the files shared.
export const kShareBlobLimit = 256 * 1024 * 1024;
// An over-long body is read and dropped up to this much, so the client sees
// the 413 reply instead of a connection reset; beyond it the stream is cut.
const kDrainLimit = 64 * 1024 * 1024;

// Reads the whole body. Resolves to {bytes: Buffer} or {tooLarge: true}.
export function readBody(req, limit = kBodyLimit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    let tooLarge = Number.isFinite(declared) && declared > limit;
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) tooLarge = true;
      if (!tooLarge) chunks.push(chunk);
      else chunks.length = 0;
      if (size > kDrainLimit) {
        req.removeAllListeners('data');
        req.removeAllListeners('end');
        resolve({ tooLarge: true, cut: true });
      }
    });
    req.on('end', () => resolve(tooLarge ? { tooLarge: true } : { bytes: Buffer.concat(chunks) }));
    req.on('error', reject);
  });
}

// Headers a reply over HTTP/2 must not carry.
const kConnectionHeaders = new Set(['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'upgrade']);

// Statuses that never carry a body (HTTP/2 resets a stream that tries).
const kNoBody = new Set([204, 304]);

// Writes `value` (or nothing when it is undefined) with the status and extra
// headers. JSON replies use the canonical writer, which keeps exact integers.
export function sendJson(req, res, status, value, headers = {}) {
  const out = {};
  for (const [k, v] of Object.entries(headers)) {
    const name = k.toLowerCase();
    // The length is always the real one.
    if (name === 'content-length') continue;
    if (req.httpVersionMajor >= 2 && kConnectionHeaders.has(name)) continue;
    out[k] = v;
  }
  let body = Buffer.alloc(0);
  if (kNoBody.has(status)) {
    res.writeHead(status, out);
    res.end();
    return;
  }
  if (Buffer.isBuffer(value)) {
    // Raw bytes (a mailbox block) go out as they are.
    body = value;
    out['Content-Type'] = 'application/octet-stream';
  } else if (value !== undefined) {
    body = canonicalJson(value);
    if (!Object.keys(out).some((k) => k.toLowerCase() === 'content-type')) out['Content-Type'] = 'application/json';
  }
  out['Content-Length'] = String(body.length);
  if (req.httpVersionMajor >= 2 && res.stream && !res.headersSent) {
    // Over HTTP/2 the stream ends with the body's last DATA frame: the
    // compatibility layer's later, empty end of stream arrives after the
    // client already holds the whole body, so the client resets each such
    // stream, and a peer that limits the rate of resets then ends the session.
    const h = { ':status': status };
    for (const [k, v] of Object.entries(out)) h[k.toLowerCase()] = v;
    res.stream.respond(h, { endStream: body.length === 0 });
    if (body.length > 0) res.stream.end(body);
    return;
  }
  res.writeHead(status, out);
  res.end(body);
}
