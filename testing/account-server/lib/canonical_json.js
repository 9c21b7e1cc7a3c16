// Canonical JSON: the byte form that request contracts, certificate payloads
// and body digests are signed over. No white space; object members sorted by
// the bytes of their UTF-8 keys (a key that is a prefix of another first);
// integers in plain decimal; strings as UTF-8 with a fixed set of escapes.
//
// It is also the form of every reply this server writes, so stored values
// (exact integers, floats) go back out the way they came in.

import { JsonFloat } from './json.js';

// Returns the canonical bytes of a value as a Buffer.
export function canonicalJson(value) {
  return Buffer.from(canonicalJsonText(value), 'utf8');
}

export function canonicalJsonText(value) {
  const parts = [];
  write(value, parts);
  return parts.join('');
}

function write(v, out) {
  if (v === null) { out.push('null'); return; }
  switch (typeof v) {
    case 'boolean': out.push(v ? 'true' : 'false'); return;
    case 'bigint': out.push(v.toString()); return;
    case 'number':
      if (!Number.isFinite(v)) throw new TypeError('canonical JSON: non-finite number');
      // Object.is keeps -0 out: it is the integer 0.
      out.push(Object.is(v, -0) ? '0' : numberText(v));
      return;
    case 'string': out.push(stringText(v)); return;
    case 'object':
      if (v instanceof JsonFloat) { out.push(numberText(v.value)); return; }
      if (Array.isArray(v)) {
        out.push('[');
        v.forEach((e, i) => { if (i) out.push(','); write(e, out); });
        out.push(']');
        return;
      }
      writeObject(v, out);
      return;
    default:
      throw new TypeError(`canonical JSON: cannot write a ${typeof v}`);
  }
}

function writeObject(o, out) {
  const keys = Object.keys(o).map((k) => [k, Buffer.from(k, 'utf8')]);
  // UTF-16 order (the default sort) differs from UTF-8 byte order for
  // characters above U+FFFF against U+E000..U+FFFF; compare bytes.
  keys.sort((a, b) => Buffer.compare(a[1], b[1]));
  out.push('{');
  keys.forEach(([k], i) => {
    if (o[k] === undefined) throw new TypeError(`canonical JSON: member "${k}" is undefined`);
    if (i) out.push(',');
    out.push(stringText(k), ':');
    write(o[k], out);
  });
  out.push('}');
}

// Integers in plain decimal; other doubles in the shortest form that reads
// back to the same value (no signed payload carries one).
function numberText(n) {
  if (Number.isInteger(n) && Math.abs(n) < 1e21) return BigInt(n).toString();
  return String(n);
}

const kShortEscapes = { 0x08: '\\b', 0x09: '\\t', 0x0a: '\\n', 0x0c: '\\f', 0x0d: '\\r', 0x22: '\\"', 0x5c: '\\\\' };

function stringText(s) {
  let out = '"';
  let run = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    let esc;
    if (kShortEscapes[c] !== undefined) esc = kShortEscapes[c];
    else if (c < 0x20) esc = '\\u00' + c.toString(16).padStart(2, '0');
    else if (c === 0x2028) esc = '\\u2028';
    else if (c === 0x2029) esc = '\\u2029';
    else continue;
    out += s.slice(run, i) + esc;
    run = i + 1;
  }
  return out + s.slice(run) + '"';
}
