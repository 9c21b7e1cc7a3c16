// The sealed mailbox: a sender creates an item for a device, uploads its
// blocks and finalizes it; the recipient lists, downloads and completes it.

import { ApiError, badRequest } from '../lib/api_error.js';
import { signingAccount } from '../lib/auth.js';
import { isIdHex, sha256Hex } from '../lib/encoding.js';
import { readRecord } from '../lib/records.js';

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
  if (!isIdHex(b.to_device)) throw badRequest('mailbox item: "to_device" must be 64 lower-case hex characters');
  const expiresAt = ctx.state.now() + Number(b.ttl_seconds);
  const item = {
    item_id: ctx.state.newId('item'), from_account: account.id, size_bytes: b.size_bytes, block_size: b.block_size,
    block_count: b.block_count, expires_at: expiresAt,
  };
  if (typeof b.batch_ref === 'string') item.batch_ref = b.batch_ref;
  if (b.batch_total !== undefined) item.batch_total = b.batch_total;
  ctx.state.mailbox.set(item.item_id, { item, from_account: account.id, to_device: b.to_device, blocks: new Map(), finalized: false, completed: false });
  return { item_id: item.item_id, expires_at: expiresAt };
}

// POST /api/v1/mailbox/{item}/blocks/{n}: header-signed, the contract's body
// digest the SHA-256 of the bytes.
function putBlock(ctx) {
  const { account } = signingAccount(ctx, 'H', sha256Hex(ctx.bytes));
  const m = findItem(ctx);
  if (m.from_account !== account.id) throw new ApiError(404, 'item_not_found', `no item ${ctx.params.item}`);
  m.blocks.set(blockIndex(ctx, m), Buffer.from(ctx.bytes));
  return {};
}

function finalizeItem(ctx) {
  const { account } = signingAccount(ctx, 'B');
  const m = findItem(ctx);
  if (m.from_account !== account.id) throw new ApiError(404, 'item_not_found', `no item ${ctx.params.item}`);
  if (m.blocks.size !== Number(m.item.block_count)) throw new ApiError(409, 'item_not_ready', 'blocks are missing');
  m.finalized = true;
  return {};
}

// GET /api/v1/mailbox: the finalized items waiting for the signing device.
function listItems(ctx) {
  const { deviceId } = signingAccount(ctx, 'H');
  const items = [...ctx.state.mailbox.values()].filter((m) => m.to_device === deviceId && m.finalized && !m.completed);
  return { items: items.map((m) => m.item) };
}

function recipientItem(ctx, deviceId) {
  const m = findItem(ctx);
  if (m.to_device !== deviceId) throw new ApiError(404, 'item_not_found', `no item ${ctx.params.item}`);
  if (!m.finalized) throw new ApiError(409, 'item_not_ready', 'the item is not finalized');
  return m;
}

// GET /api/v1/mailbox/{item}/blocks/{n}: the block's bytes.
function getBlock(ctx) {
  const { deviceId } = signingAccount(ctx, 'H');
  const m = recipientItem(ctx, deviceId);
  return m.blocks.get(blockIndex(ctx, m));
}

function completeItem(ctx) {
  const { deviceId } = signingAccount(ctx, 'B');
  recipientItem(ctx, deviceId).completed = true;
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
