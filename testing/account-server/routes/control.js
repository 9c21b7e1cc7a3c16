// The control API under /_test/: unsigned, for tests only. It lets a test
// force the next replies of a route, read what the server holds and did, and
// play a server that substitutes a published field value.

import { badRequest, notFound } from '../lib/api_error.js';
import { isJsonInteger, isJsonObject } from '../lib/json.js';
import { encodeBase64 } from '../lib/encoding.js';
import { readRecord } from '../lib/records.js';

function optional(body, key, check, what) {
  if (!(key in body)) return undefined;
  if (!check(body[key])) throw badRequest(`"${key}" must be ${what}`);
  return body[key];
}

// POST /_test/inject {"method","path","prefix"?,"status","body"?,"headers"?,"times"?}
// or {"method","path","prefix"?,"drop":true,"times"?}: the matching request is
// read and its connection closed without an answer.
function inject(ctx) {
  const body = ctx.json();
  const drop = optional(body, 'drop', (v) => v === true, 'true') ?? false;
  readRecord(body, 'inject', drop ? { method: 'text', path: 'text' } : { method: 'text', path: 'text', status: 'i64' }, 'ignore');
  if (!drop && !(body.status >= 200 && body.status <= 599)) throw badRequest('"status" must be from 200 to 599');
  const prefix = optional(body, 'prefix', (v) => typeof v === 'boolean', 'a boolean') ?? false;
  const headers = optional(body, 'headers', (v) => isJsonObject(v) && Object.entries(v).every(
    ([name, value]) => /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(name) && typeof value === 'string' && /^[\t\x20-\x7e]*$/.test(value)),
  'an object of header names and texts') ?? {};
  const times = optional(body, 'times', (v) => isJsonInteger(v) && v >= 1, 'a positive integer') ?? 1;
  ctx.state.injections.push({
    method: body.method, path: body.path, prefix, drop, status: body.status,
    body: 'body' in body ? body.body : undefined, headers: { ...headers }, times: Number(times),
  });
  return { ok: true };
}

function account(ctx) {
  const acct = ctx.state.accounts.get(ctx.params.acct);
  if (!acct) throw notFound(`no account ${ctx.params.acct}`);
  return acct;
}

// PUT /_test/accounts/{acct}/fields {"field","value","writer","revision"?,"updated_at"?}:
// stores the row as given, no signature, no cap, no version order. A missing
// revision or time keeps the stored row's (1 and now for a new field).
function putField(ctx) {
  const acct = account(ctx);
  const body = readRecord(ctx.json(), 'field row', { field: 'text', value: 'any', writer: 'text' }, 'ignore');
  const stored = acct.fields.get(body.field);
  const revision = optional(body, 'revision', isJsonInteger, 'an integer') ?? stored?.revision ?? 1;
  const updatedAt = optional(body, 'updated_at', isJsonInteger, 'an integer') ?? stored?.updated_at ?? ctx.state.now();
  acct.fields.set(body.field, { field: body.field, value: body.value, revision, updated_at: updatedAt, writer: body.writer });
  return { ok: true };
}

// GET /_test/otp?handle=H: the last one-time code sent to H, {code, purpose}.
function lastOtp(ctx) {
  const sent = ctx.state.otps.get(ctx.query.get('handle') ?? '');
  if (!sent) throw notFound(`no code was sent to ${ctx.query.get('handle')}`);
  return { code: sent.code, purpose: sent.purpose };
}

// POST /_test/clock {"step": seconds}: moves the server's clock (codes, timestamps) on.
function stepClock(ctx) {
  const body = readRecord(ctx.json(), 'clock', { step: 'i64' });
  const base = ctx.state.now;
  const step = Number(body.step);
  ctx.state.now = () => base() + step;
  return { now: ctx.state.now() };
}

// PUT /_test/client-policy: the body GET /api/v1/client-policy serves from now on.
function putClientPolicy(ctx) {
  ctx.state.clientPolicy = ctx.json();
  return { ok: true };
}

// POST /_test/friends {"a", "b"}: makes the two accounts friends.
function befriend(ctx) {
  const b = readRecord(ctx.json(), 'friends', { a: 'text', b: 'text' });
  ctx.state.friendsOf(b.a).add(b.b);
  ctx.state.friendsOf(b.b).add(b.a);
  return { ok: true };
}

// POST /_test/reset {"from", "to"}: the account "from" points at "to" as
// the account it was reset into, as an account reset leaves it.
function resetPointer(ctx) {
  const b = readRecord(ctx.json(), 'reset', { from: 'text', to: 'text' });
  const from = ctx.state.accounts.get(b.from);
  const to = ctx.state.accounts.get(b.to);
  if (!from) throw notFound(`no account ${b.from}`);
  if (!to) throw notFound(`no account ${b.to}`);
  from.resetInto = { account_id: to.id, pubkey: encodeBase64(to.genesis), at: ctx.state.now() };
  return { ok: true };
}

// POST /_test/signal/push {"to", "frame"}: one frame to a registered device.
function signalPush(ctx) {
  const body = readRecord(ctx.json(), 'signal push', { to: 'text', frame: 'object' });
  if (!ctx.state.signalHub.push(body.to, body.frame)) throw notFound(`device ${body.to} is not registered`);
  return { ok: true };
}

// POST /_test/signal/fault {"kind", "code"?, "msg"?}: what the next signalling
// connections meet: "silence" (no answer at all), "close" (dropped at once),
// "refuse" (an error frame with code and msg instead of registered), or
// "wrong_first" (an error frame in place of the challenge); "none" clears it.
function signalFault(ctx) {
  const body = readRecord(ctx.json(), 'signal fault', { kind: 'text' }, 'ignore');
  if (!['none', 'silence', 'close', 'refuse', 'wrong_first'].includes(body.kind)) {
    throw badRequest('"kind" must be none, silence, close, refuse or wrong_first');
  }
  const code = optional(body, 'code', (v) => typeof v === 'string', 'a string');
  const msg = optional(body, 'msg', (v) => typeof v === 'string', 'a string');
  ctx.state.signalHub.fault = body.kind === 'none' ? null : { kind: body.kind, code, msg };
  return { ok: true };
}

export const controlRoutes = [
  ['GET /_test/signal', (ctx) => ctx.state.signalHub.snapshot()],
  ['POST /_test/signal/push', signalPush],
  ['POST /_test/signal/fault', signalFault],
  ['GET /_test/otp', lastOtp],
  ['POST /_test/clock', stepClock],
  ['PUT /_test/client-policy', putClientPolicy],
  ['POST /_test/friends', befriend],
  ['POST /_test/reset', resetPointer],
  ['POST /_test/inject', inject],
  ['GET /_test/accounts/:acct', (ctx) => account(ctx).snapshot()],
  ['PUT /_test/accounts/:acct/fields', putField],
  ['GET /_test/requests', (ctx) => ctx.state.requests],
  ['GET /_test/turn', (ctx) => ({ minted: ctx.state.turnMinted, released: ctx.state.turnReleased })],
];
