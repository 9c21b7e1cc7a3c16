// TURN credentials in coturn's "static auth secret" scheme: the user name is
// "<expiry unix time>:<label>", the password the base64 HMAC-SHA1 of the user
// name under the shared secret, so a coturn started with the same secret
// accepts them until the expiry.
//
// A device with an account signs the mint in its body; a device without one
// signs the headers (with the body's digest) and sends X-Device-Pubkey.

import crypto from 'node:crypto';
import { badRequest, notFound } from '../lib/api_error.js';
import { bodyDigest, bodySigned as bodySignedAs, headerSigned as headerSignedAs } from '../lib/auth.js';
import { isJsonObject } from '../lib/json.js';
import { readRecord } from '../lib/records.js';

export const kTurnTtlSecs = 3600;

function credential(state, label) {
  const username = `${state.now() + kTurnTtlSecs}:${label}`;
  const password = crypto.createHmac('sha1', state.turnSecret).update(username).digest('base64');
  return { username, password, ttl_secs: kTurnTtlSecs, uris: state.turnUris, mode: 'secret' };
}

const headerSigned = (ctx, digest) => headerSignedAs(ctx, digest, true);
const bodySigned = (ctx, body) => bodySignedAs(ctx, body, false);

const activeKey = (deviceId, transfer) => `${deviceId}/${transfer}`;

// POST /api/v1/turn/credentials {"bytes", "transfer"}: one credential per
// device and transfer (both ends of a relayed transfer mint their own).
function mint(ctx) {
  const body = ctx.json();
  if (!isJsonObject(body)) throw badRequest('body must be a JSON object');
  readRecord(body, 'turn credential request', { bytes: 'u64', transfer: 'text' }, 'ignore');
  if (!/^[0-9a-f]{32}$/.test(body.transfer)) throw badRequest('"transfer" must be 32 lower-case hex characters');
  const { deviceId, signer } = 'sig' in body ? bodySigned(ctx, body) : headerSigned(ctx, bodyDigest(body));
  const cred = credential(ctx.state, body.transfer);
  const account = signer.account ? signer.account.id : null;
  ctx.state.turnActive.add(activeKey(deviceId, body.transfer));
  ctx.state.turnMinted.push({ transfer: body.transfer, username: cred.username, account, device_id: deviceId });
  return cred;
}

// GET /api/v1/turn/credentials: the older shared form, one credential that is
// never released.
function shared(ctx) {
  const { deviceId } = headerSigned(ctx, '');
  return credential(ctx.state, deviceId);
}

// DELETE /api/v1/turn/credentials/{transfer}: only the device that minted it.
function release(ctx) {
  const { deviceId } = headerSigned(ctx, '');
  const key = activeKey(deviceId, ctx.params.transfer);
  if (!ctx.state.turnActive.has(key)) throw notFound(`no TURN credential of this device for transfer ${ctx.params.transfer}`);
  ctx.state.turnActive.delete(key);
  ctx.state.turnReleased.push({ transfer: ctx.params.transfer, device_id: deviceId });
  return {};
}

export const turnRoutes = [
  ['POST /api/v1/turn/credentials', mint],
  ['GET /api/v1/turn/credentials', shared],
  ['DELETE /api/v1/turn/credentials/:transfer', release],
];
