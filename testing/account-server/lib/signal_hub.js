// The signalling WebSocket at "/ws": registration by challenge and proof,
// relaying `send` frames as `deliver`, and the control API's view of it.
//
// A device registers with {"v":1,"t":"register","device_id","payload"}, where
// payload is the base64 of its 32-byte Ed25519 public key and device_id that
// key's SHA-256 in hex. The hub challenges with 32 random bytes and checks the
// proof over the label, the authority the client dialled (its Host header,
// lower case), one zero byte and the nonce. A later registration of the same
// device replaces the earlier connection.

import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';
import { decodeBase64Strict, encodeBase64, sha256Hex } from './encoding.js';
import { verifyStrict } from './ed25519.js';

// The same label the client signs (core/wires/server_signal/server_signal_names.h).
export const kSignalRegisterLabel = 'quorvane signal register v1';
const kFrameLogMax = 1000;
const kMessageMax = 1 << 20;

export function registerMessage(authority, nonce) {
  return Buffer.concat([Buffer.from(kSignalRegisterLabel), Buffer.from(authority), Buffer.from([0]), nonce]);
}

export class SignalHub {
  constructor() {
    this.wss = new WebSocketServer({ noServer: true, maxPayload: kMessageMax });
    this.registered = new Map();  // device id -> socket
    this.frames = [];  // {direction, type, peer, line?}
    // What the next connections meet: null, or {kind: silence|close|refuse|wrong_first, code?, msg?}
    this.fault = null;
  }

  // Takes over HTTP/1.1 upgrades to "/ws" on `server`; any other upgrade is refused.
  attach(server) {
    server.on('upgrade', (req, socket, head) => {
      const path = (req.url ?? '').split('?')[0];
      if (path !== '/ws') {
        socket.destroy();
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.#serve(ws, req));
    });
  }

  #log(direction, type, peer) {
    this.frames.push({ direction, type, peer });
    if (this.frames.length > kFrameLogMax) this.frames.splice(0, this.frames.length - kFrameLogMax);
  }

  #send(ws, frame, peer) {
    this.#log('out', frame.t, peer);
    ws.send(JSON.stringify(frame));
  }

  #serve(ws, req) {
    const authority = String(req.headers.host ?? '').toLowerCase();
    const conn = { stage: 'register', deviceId: null, key: null, nonce: null };
    const fault = this.fault;
    ws.on('error', () => {});
    ws.on('close', () => {
      if (conn.deviceId && this.registered.get(conn.deviceId) === ws) this.registered.delete(conn.deviceId);
    });
    ws.on('message', (data) => {
      let frame;
      try {
        frame = JSON.parse(data.toString('utf8'));
      } catch {
        return;
      }
      if (typeof frame !== 'object' || frame === null || frame.v !== 1 || typeof frame.t !== 'string') return;
      this.#log('in', frame.t, conn.deviceId ?? frame.device_id ?? '');
      this.#step(ws, conn, frame, authority, fault);
    });
  }

  #refuse(ws, code, msg) {
    this.#send(ws, { v: 1, t: 'error', code, msg }, '');
    ws.close();
  }

  #step(ws, conn, frame, authority, fault) {
    if (conn.stage === 'register') {
      if (fault?.kind === 'silence') return;
      if (fault?.kind === 'close') {
        ws.terminate();
        return;
      }
      if (fault?.kind === 'wrong_first') {
        this.#send(ws, { v: 1, t: 'error', code: fault.code ?? '', msg: fault.msg ?? '' }, '');
        return;
      }
      const key = decodeBase64Strict(frame.payload);
      if (frame.t !== 'register' || !key || key.length !== 32 || sha256Hex(key) !== frame.device_id) {
        this.#refuse(ws, 'bad_register', 'register needs device_id and the public key it names');
        return;
      }
      conn.key = key;
      conn.claimed = frame.device_id;
      conn.nonce = crypto.randomBytes(32);
      conn.stage = 'proof';
      this.#send(ws, { v: 1, t: 'challenge', nonce: encodeBase64(conn.nonce) }, frame.device_id);
      return;
    }
    if (conn.stage === 'proof') {
      if (fault?.kind === 'refuse') {
        this.#refuse(ws, fault.code ?? '', fault.msg ?? '');
        return;
      }
      const sig = decodeBase64Strict(frame.sig);
      if (frame.t !== 'register_proof' || !sig ||
          !verifyStrict(conn.key, registerMessage(authority, conn.nonce), sig)) {
        this.#refuse(ws, 'bad_proof', 'the registration proof does not verify');
        return;
      }
      conn.deviceId = conn.claimed;
      conn.stage = 'registered';
      const older = this.registered.get(conn.deviceId);
      this.registered.set(conn.deviceId, ws);
      if (older && older !== ws) older.terminate();
      this.#send(ws, { v: 1, t: 'registered' }, conn.deviceId);
      return;
    }
    if (frame.t === 'send' && typeof frame.to === 'string' && typeof frame.payload === 'string') {
      const line = this.#lineKind(conn, frame);
      if (line) this.frames[this.frames.length - 1].line = line;
      const target = this.registered.get(frame.to);
      if (!target) {
        this.#send(ws, { v: 1, t: 'peer_offline', to: frame.to }, conn.deviceId);
        return;
      }
      this.#send(target, { v: 1, t: 'deliver', from: conn.deviceId, payload: frame.payload }, frame.to);
    }
  }

  // POST /_test/signal/push {"to", "frame"}: one frame to a registered device.
  push(to, frame) {
    const target = this.registered.get(to);
    if (!target) return false;
    this.#send(target, frame, to);
    return true;
  }

  // The "type" of the control line a relayed chunk starts (payload: one
  // continuation byte, 1 while the line goes on, then the line's bytes), so
  // tests can tell which lines crossed in the clear; null for a chunk in the
  // middle of a line. The log shows kinds only, never a line's contents.
  #lineKind(conn, frame) {
    const bytes = decodeBase64Strict(frame.payload);
    if (!bytes || bytes.length === 0) return null;
    conn.midLine ??= new Map();
    const starts = !conn.midLine.get(frame.to);
    conn.midLine.set(frame.to, bytes[0] === 1);
    if (!starts) return null;
    const text = bytes.subarray(1).toString('utf8');
    if (bytes[0] === 0) {
      try {
        const type = JSON.parse(text).type;
        return typeof type === 'string' ? type : '?';
      } catch {
        return '?';
      }
    }
    // A line cut in chunks: its "type" member before any nested object.
    const m = /^\{[^{]*?"type":"([^"]+)"/.exec(text);
    return m ? m[1] : '?';
  }

  snapshot() {
    return { registered: [...this.registered.keys()], frames: this.frames };
  }
}
