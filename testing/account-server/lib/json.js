// A strict JSON reader for request bodies.
//
// JSON.parse is not enough here: it turns integers above 2^53 into doubles (so
// a body with a large revision or timestamp would hash differently from what
// the client signed), keeps the last of two members with the same key, and
// cannot tell 1 from 1.0. This reader keeps every integer exact, refuses
// duplicate keys and marks non-integer numbers as JsonFloat.
//
// Values it yields:
//   null, true, false, strings;
//   integers as JS numbers when they are safe integers, else as BigInt;
//   non-integer numbers (a fraction or an exponent) as JsonFloat;
//   arrays; objects as null-prototype objects (so "__proto__" is an ordinary key).

export class JsonFloat {
  constructor(value) {
    this.value = value;
  }
}

export class JsonSyntaxError extends Error {}

const kMaxDepth = 128;

export function isJsonObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && !(v instanceof JsonFloat);
}

export function isJsonInteger(v) {
  return (typeof v === 'number' && Number.isInteger(v)) || typeof v === 'bigint';
}

const kI64Min = -(1n << 63n);
const kI64Max = (1n << 63n) - 1n;

// An integer (number or BigInt) that fits a signed 64-bit field.
export function isInt64(v) {
  return isJsonInteger(v) && BigInt(v) >= kI64Min && BigInt(v) <= kI64Max;
}

// Reads one JSON value from a string; anything but white space after it is an
// error. Throws JsonSyntaxError with the position of the fault.
export function parseJson(text) {
  const p = new Parser(text);
  p.ws();
  const v = p.value(0);
  p.ws();
  if (p.i !== text.length) p.fail('unexpected text after the JSON value');
  return v;
}

// Decodes bytes as UTF-8 (refusing invalid sequences: a replaced character
// would change what the signature covers) and reads them as JSON.
const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
export function parseJsonBytes(buf) {
  let text;
  try {
    text = utf8.decode(buf);
  } catch {
    throw new JsonSyntaxError('body is not valid UTF-8');
  }
  return parseJson(text);
}

class Parser {
  constructor(text) {
    this.s = text;
    this.i = 0;
  }

  fail(what) {
    throw new JsonSyntaxError(`${what} at offset ${this.i}`);
  }

  ws() {
    const s = this.s;
    while (this.i < s.length) {
      const c = s.charCodeAt(this.i);
      if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) this.i++;
      else break;
    }
  }

  value(depth) {
    const c = this.s[this.i];
    if (c === '{') return this.object(depth + 1);
    if (c === '[') return this.array(depth + 1);
    if (c === '"') return this.string();
    if (c === '-' || (c >= '0' && c <= '9')) return this.number();
    if (this.s.startsWith('true', this.i)) { this.i += 4; return true; }
    if (this.s.startsWith('false', this.i)) { this.i += 5; return false; }
    if (this.s.startsWith('null', this.i)) { this.i += 4; return null; }
    if (c === undefined) this.fail('unexpected end of input');
    return this.fail('unexpected character');
  }

  object(depth) {
    if (depth > kMaxDepth) this.fail(`nesting deeper than ${kMaxDepth}`);
    this.i++;
    const out = Object.create(null);
    this.ws();
    if (this.s[this.i] === '}') { this.i++; return out; }
    for (;;) {
      this.ws();
      if (this.s[this.i] !== '"') this.fail('expected a member name');
      const at = this.i;
      const key = this.string();
      if (Object.prototype.hasOwnProperty.call(out, key)) {
        this.i = at;
        this.fail(`duplicate member "${key}"`);
      }
      this.ws();
      if (this.s[this.i] !== ':') this.fail("expected ':'");
      this.i++;
      this.ws();
      out[key] = this.value(depth);
      this.ws();
      const c = this.s[this.i];
      if (c === ',') { this.i++; continue; }
      if (c === '}') { this.i++; return out; }
      this.fail("expected ',' or '}'");
    }
  }

  array(depth) {
    if (depth > kMaxDepth) this.fail(`nesting deeper than ${kMaxDepth}`);
    this.i++;
    const out = [];
    this.ws();
    if (this.s[this.i] === ']') { this.i++; return out; }
    for (;;) {
      this.ws();
      out.push(this.value(depth));
      this.ws();
      const c = this.s[this.i];
      if (c === ',') { this.i++; continue; }
      if (c === ']') { this.i++; return out; }
      this.fail("expected ',' or ']'");
    }
  }

  string() {
    const s = this.s;
    this.i++;
    let out = '';
    let run = this.i;
    for (;;) {
      if (this.i >= s.length) this.fail('unterminated string');
      const c = s.charCodeAt(this.i);
      if (c === 0x22) {
        out += s.slice(run, this.i);
        this.i++;
        return out;
      }
      if (c < 0x20) this.fail('control character in string');
      if (c >= 0xd800 && c <= 0xdfff) {
        // The decoder made these from valid UTF-8, so they come in pairs;
        // a lone one can only be a bug, but stay safe.
        const next = s.charCodeAt(this.i + 1);
        if (c > 0xdbff || !(next >= 0xdc00 && next <= 0xdfff)) this.fail('lone surrogate in string');
        this.i += 2;
        continue;
      }
      if (c !== 0x5c) { this.i++; continue; }
      out += s.slice(run, this.i);
      this.i++;
      const e = s[this.i];
      this.i++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const u = this.hex4();
          if (u >= 0xd800 && u <= 0xdbff) {
            if (s[this.i] !== '\\' || s[this.i + 1] !== 'u') this.fail('lone surrogate escape');
            this.i += 2;
            const low = this.hex4();
            if (low < 0xdc00 || low > 0xdfff) this.fail('lone surrogate escape');
            out += String.fromCharCode(u, low);
          } else if (u >= 0xdc00 && u <= 0xdfff) {
            this.fail('lone surrogate escape');
          } else {
            out += String.fromCharCode(u);
          }
          break;
        }
        default:
          this.i--;
          this.fail('invalid escape');
      }
      run = this.i;
    }
  }

  hex4() {
    const h = this.s.slice(this.i, this.i + 4);
    if (!/^[0-9a-fA-F]{4}$/.test(h)) this.fail('invalid \\u escape');
    this.i += 4;
    return parseInt(h, 16);
  }

  number() {
    const m = /^-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(this.s.slice(this.i, this.i + 4096));
    if (!m) this.fail('invalid number');
    const text = m[0];
    this.i += text.length;
    if (m[1] === undefined && m[2] === undefined) {
      const big = BigInt(text);
      const n = Number(big);
      return Number.isSafeInteger(n) ? n : big;
    }
    const f = Number(text);
    if (!Number.isFinite(f)) this.fail('number out of range');
    return new JsonFloat(f);
  }
}
