// Everything the server knows, in memory only: accounts with their key chain,
// devices, revocations and synced fields; TURN credentials; the request log
// and the pending injected replies of the control API.

import crypto from 'node:crypto';
import { encodeBase64, sha256Hex } from './encoding.js';

export class Account {
  constructor(genesis) {
    this.id = sha256Hex(genesis);
    this.genesis = genesis;
    // keys: the genesis key and every key a link installed, the current one last.
    this.chain = { links: [], keys: [genesis] };
    // device id -> {cert: DeviceCert as stored, pubkey: Buffer, enrolledAt: BigInt}
    this.devices = new Map();
    this.revocations = [];
    this.revokedIds = new Set();
    // field name -> {field, value, revision, updated_at, writer}, in first-write order
    this.fields = new Map();
    this.rosterVersion = 0;
    // handle -> {handle, kind, primary}, in the order verified
    this.handles = new Map();
    this.escrow = null;  // {blob, blob_version}
    this.resetInto = null;  // {account_id, pubkey, at}
  }

  currentKey() {
    return this.chain.keys[this.chain.keys.length - 1];
  }

  // The account as the control API shows it.
  snapshot() {
    return {
      account_id: this.id,
      genesis_pubkey: encodeBase64(this.genesis),
      current_pubkey: encodeBase64(this.currentKey()),
      key_chain: this.chain.links,
      devices: [...this.devices.values()].map((d) => d.cert),
      revocations: this.revocations,
      fields: [...this.fields.values()],
      roster_version: this.rosterVersion,
      escrow: this.escrow ?? null,
      handles: [...this.handles.keys()],
      reset_into: this.resetInto,
    };
  }
}

export class ServerState {
  constructor({ turnSecret, turnUris, window = 300, now = () => Math.floor(Date.now() / 1000) } = {}) {
    this.accounts = new Map();
    this.turnSecret = turnSecret ?? crypto.randomBytes(32).toString('hex');
    // the TURN servers minted credentials name
    this.turnUris = turnUris ?? ['turn:127.0.0.1:3478?transport=udp'];
    this.window = window;
    this.now = now;
    // "<device id>/<transfer>" of each credential minted and not released
    this.turnActive = new Set();
    this.turnMinted = [];
    this.turnReleased = [];
    this.requests = [];
    this.injections = [];
    // handle -> {code, purpose}: the last one-time code sent to each handle
    this.otps = new Map();
    // account id -> Set of friend account ids (both ways)
    this.friends = new Map();
    // account id -> [{from_account, from_handle, created_at}] of pending requests to it
    this.friendRequests = new Map();
    // account id -> Set of the accounts it blocked
    this.blocks = new Map();
    // "<account>/<friend>" -> [device ids] the account lets the friend reach
    this.deviceAcls = new Map();
    this.groups = new Map();  // group id -> {group_id, name, owner, created_at, members}
    this.offers = new Map();  // offer id -> {offer_id, from_account, from_device, to_account, ..., status}
    // device id -> {at, lan_candidate}: the last presence ping
    this.presence = new Map();
    this.push = new Map();  // device id -> the last registration body
    this.wakes = [];
    this.shares = new Map();  // share id -> {share_id, owner, blobs: Map, complete}
    this.mailbox = new Map();  // item id -> {item, to_device, blocks: Map, finalized, completed}
    this.clientPolicy = {};
    this.nextId = 1;
  }

  // A fresh id for a server-made record: "<prefix>-<n>".
  newId(prefix) {
    return `${prefix}-${this.nextId++}`;
  }

  friendsOf(accountId) {
    if (!this.friends.has(accountId)) this.friends.set(accountId, new Set());
    return this.friends.get(accountId);
  }

  // The account of a verified handle, or null.
  accountOfHandle(handle) {
    for (const account of this.accounts.values()) if (account.handles.has(handle)) return account;
    return null;
  }

  // Every registration of a device id: [{account, device}] (a device id may
  // sit in more than one account, e.g. after leaving one and joining another).
  registrationsOf(deviceId) {
    const out = [];
    for (const account of this.accounts.values()) {
      const device = account.devices.get(deviceId);
      if (device) out.push({ account, device });
    }
    return out;
  }

  // Takes the first pending injected reply matching the request, or null.
  takeInjection(method, path) {
    const i = this.injections.findIndex(
      (inj) => inj.method === method && (inj.prefix ? path.startsWith(inj.path) : path === inj.path));
    if (i < 0) return null;
    const inj = this.injections[i];
    inj.times -= 1;
    if (inj.times <= 0) this.injections.splice(i, 1);
    return inj;
  }
}
