// The synced account fields: named JSON values with a revision, a time and
// the id of the device that wrote them. Values are stored as they come.
//
// A client may sign these two requests with the writing device's key or with
// the account key every device holds, so either verifies.

import { ApiError, badRequest } from '../lib/api_error.js';
import { accountDevice, readSignatureHeaders, requireSigned, signature64, verifiedSigner } from '../lib/auth.js';
import { canonicalJson } from '../lib/canonical_json.js';
import { isIdHex } from '../lib/encoding.js';
import { readRecord, readSyncFieldPut } from '../lib/records.js';
import { findAccount } from './accounts.js';

export const kFieldCap = 256;

// True when version a strictly wins over b: higher revision, then later
// time, then the greater writer id in byte order.
function versionWins(a, b) {
  const ra = BigInt(a.revision);
  const rb = BigInt(b.revision);
  if (ra !== rb) return ra > rb;
  const ta = BigInt(a.updated_at);
  const tb = BigInt(b.updated_at);
  if (ta !== tb) return ta > tb;
  return Buffer.compare(Buffer.from(a.writer, 'utf8'), Buffer.from(b.writer, 'utf8')) > 0;
}

// PUT /api/v1/sync/{acct}/fields {"fields":[...], "sig", "writer_device_id"};
// sig signs the canonical {"account_id", "fields", "v": 1}. The whole push is
// refused when it would take the account past 256 fields. A pushed field that
// does not win over the stored version is dropped, so a replayed old push
// cannot undo a newer write.
function putFields(ctx) {
  const account = findAccount(ctx.state, ctx.params.acct);
  const body = readRecord(ctx.json(), 'sync fields', { fields: 'array', sig: 'text', writer_device_id: 'text' });
  body.fields.forEach(readSyncFieldPut);
  const writer = body.writer_device_id;
  if (!isIdHex(writer)) throw badRequest('"writer_device_id" must be 64 lower-case hex characters');
  const device = accountDevice(account, writer);
  const sig = signature64(body.sig, '"sig"');
  const message = canonicalJson({ account_id: account.id, fields: body.fields, v: 1 });
  verifiedSigner([{ pubkey: device.pubkey, message }, { pubkey: account.currentKey(), message }], sig);
  const added = new Set(body.fields.map((f) => f.field).filter((name) => !account.fields.has(name)));
  if (account.fields.size + added.size > kFieldCap) {
    throw new ApiError(409, 'sync_field_limit',
      `the account would hold ${account.fields.size + added.size} synced fields, more than the ${kFieldCap} allowed`);
  }
  for (const f of body.fields) {
    const row = { field: f.field, value: f.value, revision: f.revision, updated_at: f.updated_at, writer };
    const stored = account.fields.get(f.field);
    if (!stored || versionWins(row, stored)) account.fields.set(f.field, row);
  }
  return {};
}

// GET /api/v1/sync/{acct}/fields, header-signed over a contract whose path is
// the fixed "/api/v1/sync/fields" and which has no body digest.
function getFields(ctx) {
  const account = findAccount(ctx.state, ctx.params.acct);
  const h = readSignatureHeaders(ctx.headers);
  const device = accountDevice(account, h.deviceId);
  const message = canonicalJson({ account_id: account.id, method: 'GET', path: '/api/v1/sync/fields', ts: h.ts, v: 1 });
  requireSigned(ctx.state, [{ pubkey: device.pubkey, message }, { pubkey: account.currentKey(), message }], h.sig, h.ts);
  return { fields: [...account.fields.values()] };
}

export const syncRoutes = [
  ['PUT /api/v1/sync/:acct/fields', putFields],
  ['GET /api/v1/sync/:acct/fields', getFields],
];
