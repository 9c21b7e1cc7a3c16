// Shape checks of the JSON records the clients send: a fixed set of members,
// each of one JSON type. A failure is a 400 "bad_request" naming the record and
// the member. Signatures, hashes and key lengths are checked by the handlers.

import { badRequest } from './api_error.js';
import { isInt64, isJsonInteger, isJsonObject } from './json.js';

const kU64Max = (1n << 64n) - 1n;

const kTypes = {
  text: (v) => typeof v === 'string',
  i64: isInt64,
  u64: (v) => isJsonInteger(v) && BigInt(v) >= 0n && BigInt(v) <= kU64Max,
  byte: (v) => isJsonInteger(v) && BigInt(v) >= 0n && BigInt(v) <= 255n,
  array: (v) => Array.isArray(v),
  object: (v) => isJsonObject(v),
  any: () => true,
};

const kTypeNames = {
  text: 'a string', i64: 'a signed 64-bit integer', u64: 'an unsigned 64-bit integer',
  byte: 'an integer from 0 to 255', array: 'an array', object: 'an object', any: 'a value',
};

// Reads `value` as the record `name` whose members ({key: type}) are all
// required. unknown: 'refuse' fails on a member not in `members`, 'ignore'
// skips it. Returns the value itself.
export function readRecord(value, name, members, unknown = 'refuse') {
  if (!isJsonObject(value)) throw badRequest(`${name}: expected a JSON object`);
  for (const [key, type] of Object.entries(members)) {
    if (!(key in value)) throw badRequest(`${name}: missing member "${key}"`);
    if (!kTypes[type](value[key])) throw badRequest(`${name}: member "${key}" must be ${kTypeNames[type]}`);
  }
  if (unknown === 'refuse') {
    for (const key of Object.keys(value)) {
      if (!(key in members)) {
        throw badRequest(`${name}: unknown member "${key}", expected ${Object.keys(members).join(', ')}`);
      }
    }
  }
  return value;
}

export function readDeviceCert(value) {
  readRecord(value, 'DeviceCert', { payload: 'object', sig: 'text' });
  readRecord(value.payload, 'CertPayload', {
    account_id: 'text', device_id: 'text', device_pubkey: 'text', enrolled_at: 'i64', name: 'text', type: 'text', v: 'i64',
  });
  return value;
}

export function readAccountRotateWire(value) {
  readRecord(value, 'AccountRotateWire', {
    v: 'byte', newAccountPub: 'text', removedDeviceId: 'text', newRosterVersion: 'object', rotEphPub: 'text',
    sealed: 'array', sig: 'text',
  });
  readRecord(value.newRosterVersion, 'WireVersioned', { value: 'u64', rev: 'u64', ts: 'i64', writer: 'text' }, 'ignore');
  value.sealed.forEach((e, i) => readRecord(e, `SealedEntryWire ${i}`, { x25519Pub: 'text', env: 'text' }));
  return value;
}

export function readSyncFieldPut(value, i) {
  return readRecord(value, `fields[${i}]`, { field: 'text', revision: 'i64', updated_at: 'i64', value: 'any' });
}
