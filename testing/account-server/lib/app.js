// One request, from arrival to reply: injected replies first, then the body
// cap, then the route table. Every reply that is not a success is the error
// envelope; every API request (not the control API's) is logged for tests.

import { ApiError, badRequest, tooLarge } from './api_error.js';
import { kBlockLimit, kBodyLimit, kShareBlobLimit, readBody, sendJson } from './http_util.js';
import { JsonSyntaxError, parseJsonBytes } from './json.js';
import { compileRoutes, matchRoute } from './router.js';
import { accountRoutes } from '../routes/accounts.js';
import { controlRoutes } from '../routes/control.js';
import { syncRoutes } from '../routes/sync.js';
import { turnRoutes } from '../routes/turn.js';
import { directoryRoutes } from '../routes/directory.js';
import { socialRoutes } from '../routes/social.js';
import { groupRoutes } from '../routes/groups.js';
import { presenceControlRoutes, presenceRoutes } from '../routes/presence.js';
import { mailboxControlRoutes, mailboxRoutes } from '../routes/mailbox.js';
import { policyRoutes } from '../routes/policy.js';

const apiRoutes = compileRoutes([
  ...accountRoutes, ...syncRoutes, ...turnRoutes, ...directoryRoutes, ...socialRoutes, ...groupRoutes,
  ...presenceRoutes, ...mailboxRoutes, ...policyRoutes,
]);
const testRoutes = compileRoutes([...controlRoutes, ...presenceControlRoutes, ...mailboxControlRoutes]);

function makeContext(state, req, method, path, params, bytes) {
  let parsed;
  const q = req.url.indexOf('?');
  return {
    state, method, path, params, headers: req.headers, bytes,
    // The query pairs, form-decoded ("+" is a blank).
    query: new URLSearchParams(q < 0 ? '' : req.url.slice(q + 1)),
    // The body as JSON, read once; a body that is not JSON is a 400.
    json() {
      if (parsed === undefined) {
        try {
          parsed = { value: parseJsonBytes(bytes) };
        } catch (e) {
          if (e instanceof JsonSyntaxError) throw badRequest(`body is not JSON: ${e.message}`);
          throw e;
        }
      }
      return parsed.value;
    },
  };
}

// Runs the handler and gives {status, value, headers}.
function handle(state, req, method, path, isControl, bytes) {
  try {
    const m = matchRoute(isControl ? testRoutes : apiRoutes, method, path);
    if (!m) throw new ApiError(404, 'not_found', `no route ${method} ${path}`);
    const value = m.route.handler(makeContext(state, req, method, path, m.params, bytes));
    return { status: 200, value, headers: {} };
  } catch (e) {
    let err = e;
    if (!(err instanceof ApiError)) {
      process.stderr.write(`account-server: ${method} ${path}: ${e?.stack ?? e}\n`);
      err = new ApiError(500, 'internal', `internal error: ${e?.message ?? e}`);
    }
    return { status: err.status, value: err.envelope(), headers: {} };
  }
}

export function createApp(state) {
  return async (req, res) => {
    const method = req.method;
    const q = req.url.indexOf('?');
    const path = q < 0 ? req.url : req.url.slice(0, q);
    const isControl = path === '/_test' || path.startsWith('/_test/');
    let reply;
    let cut = false;
    try {
      // Taken on arrival, so requests in flight together take injections in order.
      const injection = isControl ? null : state.takeInjection(method, path);
      // A mailbox block is up to 4 MiB of data and 64 KiB of sealing.
      const isBytes = req.headers['content-type'] === 'application/octet-stream';
      const bytesLimit = method === 'PUT' && path.startsWith('/api/share/') ? kShareBlobLimit : kBlockLimit;
      const body = await readBody(req, isBytes ? bytesLimit : kBodyLimit);
      cut = Boolean(body.cut);
      if (injection?.drop) {
        // The request was read; it gets no answer at all. Its socket goes
        // itself: a message read to its end leaves the socket open when destroyed.
        req.socket.destroy();
        return;
      }
      if (injection) {
        reply = { status: injection.status, value: injection.body, headers: injection.headers };
      } else if (body.tooLarge) {
        const err = tooLarge(kBodyLimit);
        reply = { status: err.status, value: err.envelope(), headers: cut ? { Connection: 'close' } : {} };
      } else {
        reply = handle(state, req, method, path, isControl, body.bytes);
      }
    } catch (e) {
      process.stderr.write(`account-server: ${method} ${path}: reading the request failed: ${e?.message ?? e}\n`);
      req.destroy();
      return;
    }
    if (!isControl) state.requests.push({ method, path, status: reply.status });
    sendJson(req, res, reply.status, reply.value, reply.headers);
    if (cut) res.on('finish', () => req.destroy());
  };
}
