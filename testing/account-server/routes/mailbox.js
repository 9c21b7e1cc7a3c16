// The sealed mailbox: a sender creates an item for one device of an account
// (or for any of its devices), uploads its blocks and finalizes it; the
// recipient lists, downloads and completes it. The server holds only sealed
// blocks, their count and size and a digest over them.

import crypto from 'node:crypto';
import { ApiError, badRequest } from '../lib/api_error.js';
import { signingAccount } from '../lib/auth.js';
import { isIdHex, sha256Hex } from '../lib/encoding.js';
import { readRecord } from '../lib/records.js';

const kDefaultTtlSecs = 7 * 24 * 3600;

function findItem(ctx) {
  const m = ctx.state.mailbox.get(ctx.params.item);
  if (!m) throw new ApiError(404, 'item_not_found', `no item ${ctx.params.item}`);
  return m;
}

function blockIndex(ctx, m) {
  if (!/^(?:0|[1-9][0-9]*)$/.test(ctx.params.n)) throw badRequest('mailbox block: the index must be decimal');
  const n = Number(ctx.params.n);
  if (n >= m.item.block_count) throw badRequest(`mailbox block: index ${n} is past the item's ${m.item.block_count} blocks`);
  return n;
}

// POST /api/v1/mailbox: the MailboxCreateRequest.
function createItem(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const b = readRecord(ctx.json(), 'mailbox item', {
    to_account: 'text', to_device: 'text', size_bytes: 'i64', block_size: 'i64', block_count: 'i64', file_hash: 'text',
    ttl_seconds: 'i64',
  }, 'ignore');
  const to = ctx.state.accounts.get(b.to_account);
  if (!to) throw new ApiError(404, 'unknown_account', `mailbox item: no account ${b.to_account}`);
  if (b.to_device !== '' && !(isIdHex(b.to_device) && to.devices.has(b.to_device))) {
    throw badRequest('mailbox item: "to_device" must be "" or a device of "to_account"');
  }
  for (const key of ['size_bytes', 'block_size', 'block_count']) {
    if (!(Number(b[key]) >= 1)) throw badRequest(`mailbox item: "${key}" must be positive`);
  }
  if (!/^[0-9a-f]{64}$/.test(b.file_hash)) throw badRequest('mailbox item: "file_hash" must be 64 lower-case hex characters');
  const ttl = Number(b.ttl_seconds) === 0 ? kDefaultTtlSecs : Number(b.ttl_seconds);
  const expiresAt = ctx.state.now() + ttl;
  const item = {
    item_id: crypto.randomBytes(16).toString('hex'), from_account: account.id, size_bytes: b.size_bytes,
    block_size: b.block_size, block_count: b.block_count, expires_at: expiresAt,
  };
  if (typeof b.batch_ref === 'string') item.batch_ref = b.batch_ref;
  if (b.batch_total !== undefined) item.batch_total = b.batch_total;
  ctx.state.mailbox.set(item.item_id, {
    item, from_account: account.id, to_account: b.to_account, to_device: b.to_device, file_hash: b.file_hash,
    blocks: new Map(), finalized: false, completed: false, receipt: 'pending',
  });
  return { item_id: item.item_id, expires_at: expiresAt };
}

// POST /api/v1/mailbox/{item}/blocks/{n}: header-signed, the contract's body
// digest the SHA-256 of the bytes.
function putBlock(ctx) {
  const { account } = signingAccount(ctx, 'H', sha256Hex(ctx.bytes));
  const m = findItem(ctx);
  if (m.from_account !== account.id) throw new ApiError(404, 'item_not_found', `no item ${ctx.params.item}`);
  if (m.finalized) throw new ApiError(409, 'item_claimed', 'the item is finalized');
  const n = blockIndex(ctx, m);
  if (ctx.bytes.length > Number(m.item.block_size)) {
    throw badRequest(`mailbox block: ${ctx.bytes.length} bytes, more than the item's block_size ${m.item.block_size}`);
  }
  m.blocks.set(n, Buffer.from(ctx.bytes));
  return {};
}

// POST .../finalize: every block there, their digest the announced one and
// their sizes the announced total.
function finalizeItem(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const m = findItem(ctx);
  if (m.from_account !== account.id) throw new ApiError(404, 'item_not_found', `no item ${ctx.params.item}`);
  const count = Number(m.item.block_count);
  if (m.blocks.size !== count) throw new ApiError(409, 'item_not_ready', 'blocks are missing');
  const digest = crypto.createHash('sha256');
  let total = 0;
  for (let n = 0; n < count; n++) {
    digest.update(m.blocks.get(n));
    total += m.blocks.get(n).length;
  }
  if (digest.digest('hex') !== m.file_hash) throw badRequest('mailbox finalize: the blocks do not match "file_hash"');
  if (total !== Number(m.item.size_bytes)) throw badRequest(`mailbox finalize: the blocks hold ${total} bytes, not "size_bytes"`);
  m.finalized = true;
  return {};
}

// Whether the item waits for the device `deviceId` of `account`.
function waitsFor(m, account, deviceId) {
  if (!m.finalized || m.completed || m.to_account !== account.id) return false;
  return m.to_device === '' || m.to_device === deviceId;
}

// GET /api/v1/mailbox: the finalized items waiting for the signing device,
// in creation order (the map's).
function listItems(ctx) {
  const { account, deviceId } = signingAccount(ctx, 'H');
  const items = [...ctx.state.mailbox.values()].filter((m) => waitsFor(m, account, deviceId));
  for (const m of items) if (m.receipt === 'pending') m.receipt = 'delivered';
  return { items: items.map((m) => m.item) };
}

function recipientItem(ctx, account, deviceId) {
  const m = findItem(ctx);
  if (!waitsFor(m, account, deviceId)) {
    if (m.finalized || m.to_account !== account.id) throw new ApiError(404, 'item_not_found', `no item ${ctx.params.item}`);
    throw new ApiError(409, 'item_not_ready', 'the item is not finalized');
  }
  return m;
}

// GET /api/v1/mailbox/{item}/blocks/{n}: the block's bytes.
function getBlock(ctx) {
  const { account, deviceId } = signingAccount(ctx, 'H');
  const m = recipientItem(ctx, account, deviceId);
  return m.blocks.get(blockIndex(ctx, m));
}

// POST .../complete: the item is consumed and its blocks go; the sender's
// receipt stays.
function completeItem(ctx) {
  const { account, deviceId } = signingAccount(ctx, 'B');
  const m = recipientItem(ctx, account, deviceId);
  m.completed = true;
  m.receipt = 'downloaded';
  m.blocks = new Map();
  return {};
}

// The receipts of the items `accountId` sent, for its presence ping.
export function mailboxReceiptsOf(state, accountId) {
  return [...state.mailbox.values()].filter((m) => m.from_account === accountId && m.finalized)
    .map((m) => ({ item_id: m.item.item_id, state: m.receipt }));
}

// GET /_test/mailbox: every stored item, its blocks as base64; with
// ?blocks=count only each item's stored block numbers (large items).
function dumpItems(ctx) {
  const countOnly = ctx.query.get('blocks') === 'count';
  return {
    items: [...ctx.state.mailbox.values()].map((m) => ({
      ...m.item, to_account: m.to_account, to_device: m.to_device, file_hash: m.file_hash, finalized: m.finalized,
      completed: m.completed, receipt: m.receipt,
      blocks: [...m.blocks.entries()].sort((x, y) => x[0] - y[0])
        .map(([n, bytes]) => (countOnly ? { n } : { n, data: bytes.toString('base64') })),
    })),
  };
}

// GET /_test/mailbox/{item}/blocks/{n}: one stored block as base64.
function dumpBlock(ctx) {
  const m = findItem(ctx);
  const block = m.blocks.get(Number(ctx.params.n));
  if (!block) throw new ApiError(404, 'item_not_found', `no block ${ctx.params.n}`);
  return { n: Number(ctx.params.n), data: block.toString('base64') };
}

// POST /_test/mailbox/{item}/blocks/{n}/flip {"byte"}: flips the low bit of
// one stored byte, as a disk or a server that altered a block would.
function flipBlockByte(ctx) {
  const m = findItem(ctx);
  const block = m.blocks.get(Number(ctx.params.n));
  if (!block) throw new ApiError(404, 'item_not_found', `no block ${ctx.params.n}`);
  const at = Number(ctx.json().byte ?? 0);
  if (!(at >= 0 && at < block.length)) throw badRequest('"byte" must be inside the block');
  block[at] ^= 1;
  return {};
}

export const mailboxRoutes = [
  ['POST /api/v1/mailbox', createItem],
  ['POST /api/v1/mailbox/:item/blocks/:n', putBlock],
  ['POST /api/v1/mailbox/:item/finalize', finalizeItem],
  ['GET /api/v1/mailbox', listItems],
  ['GET /api/v1/mailbox/:item/blocks/:n', getBlock],
  ['POST /api/v1/mailbox/:item/complete', completeItem],
];

// Under /_test/: the control API's.
export const mailboxControlRoutes = [
  ['GET /_test/mailbox', dumpItems],
  ['GET /_test/mailbox/:item/blocks/:n', dumpBlock],
  ['POST /_test/mailbox/:item/blocks/:n/flip', flipBlockByte],
];
