// A small W3C WebDriver client over fetch, for WebKitGTK's WebKitWebDriver
// driving the real program started with --automation.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync, readFileSync } from 'node:fs';
import { request } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

export async function startDriver(env) {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(`${base}/status`);
      if (r.ok) return { base, proc };
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  proc.kill();
  throw new Error('WebKitWebDriver did not start');
}

// A driver inside a network namespace (`ip netns exec NS WebKitWebDriver`),
// reached through a Unix socket relayed to its port there; `log` collects
// what the driver and the programs it starts write on standard error. With
// `hostname` the driver and its programs get a host name of their own (a UTS
// namespace), as a separate machine has.
export async function startDriverInNamespace(ns, socket, env, hostname) {
  const port = 4444;
  const named = hostname ? ['unshare', '--uts', 'sh', '-c', 'hostname "$0" && exec "$@"', hostname] : [];
  const proc = spawn('ip', ['netns', 'exec', ns, ...named, 'WebKitWebDriver', `--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const relay = spawn('ip', ['netns', 'exec', ns, process.execPath, path.join(path.dirname(fileURLToPath(import.meta.url)), 'unix_relay.mjs'), socket, String(port)], { stdio: 'ignore' });
  const log = { text: '' };
  proc.stderr.on('data', (d) => (log.text += d));
  proc.stdout.on('data', (d) => (log.text += d));
  const base = { socketPath: socket };
  for (let i = 0; i < 200; i++) {
    try {
      if (existsSync(socket)) {
        await wire(base, 'GET', '/status', undefined, 2_000);
        return { base, proc, log, stop: async () => (await endTree(proc), relay.kill()) };
      }
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  proc.kill();
  relay.kill();
  throw new Error(`WebKitWebDriver did not start in ${ns}`);
}

function overSocket(socketPath, method, path, body, timeoutMs) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = request({ socketPath, path, method, headers: { 'content-type': 'application/json', ...(data ? { 'content-length': Buffer.byteLength(data) } : {}) }, timeout: timeoutMs }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ ok: res.statusCode >= 200 && res.statusCode < 300, json: async () => JSON.parse(text) }));
    });
    req.on('timeout', () => req.destroy(new Error(`timeout after ${timeoutMs} ms`)));
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

async function wire(base, method, path, body, timeoutMs = 30_000) {
  const r = typeof base === 'object'
    ? await overSocket(base.socketPath, method, path, body, timeoutMs)
    : await fetch(`${base}${path}`, { method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(timeoutMs) });
  const j = await r.json();
  if (!r.ok) {
    const e = new Error(`${method} ${path}: ${j?.value?.error}: ${j?.value?.message}`);
    e.webdriver = j?.value;
    throw e;
  }
  return j.value;
}

// The programs the driver started, by pid, so a test can end exactly those.
export function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// Every process under `pid`, children before their parents' siblings.
function descendantsOf(pid) {
  return childrenOf(pid).flatMap((c) => [c, ...descendantsOf(c)]);
}

export function running(pid) {
  try {
    return !/\) [ZX] /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// Ends the programs under `proc` (and their web processes), then `proc`
// itself, and waits until none runs, so nothing still writes into the folders
// a suite removes next. What ignores SIGTERM for 5 s gets SIGKILL.
export async function endTree(proc, { keepRoot = false } = {}) {
  const pids = [...descendantsOf(proc.pid), ...(keepRoot ? [] : [proc.pid])];
  const signal = (sig) => pids.forEach((pid) => {
    try {
      process.kill(pid, sig);
    } catch {
      // already gone
    }
  });
  signal('SIGTERM');
  for (let i = 0; i < 100 && pids.some(running); i++) await new Promise((r) => setTimeout(r, 50));
  if (pids.some(running)) signal('SIGKILL');
  for (let i = 0; i < 100 && pids.some(running); i++) await new Promise((r) => setTimeout(r, 50));
}

export async function newSession(base, binary, args, timeoutMs = 30_000) {
  const v = await wire(base, 'POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } } }, timeoutMs);
  const id = v.sessionId;
  const s = {
    id,
    call: (method, path, body, timeoutMs) => wire(base, method, `/session/${id}${path}`, body, timeoutMs),
    async find(css) {
      const el = await s.call('POST', '/element', { using: 'css selector', value: css });
      return Object.values(el)[0];
    },
    async text(css) {
      return s.call('GET', `/element/${await s.find(css)}/text`);
    },
    async click(css) {
      return s.call('POST', `/element/${await s.find(css)}/click`, {});
    },
    run: (script, args = []) => s.call('POST', '/execute/sync', { script, args }),
    // The script's last argument is the callback that ends it.
    runAsync: (script, args = []) => s.call('POST', '/execute/async', { script, args }),
    // Polls until `css` shows text matching `re`, or fails after `tries`.
    async waitText(css, re, tries = 200) {
      let last = '';
      for (let i = 0; i < tries; i++) {
        try {
          last = await s.text(css);
          if (re.test(last)) return last;
        } catch {
          // not there yet
        }
        await new Promise((r) => setTimeout(r, 100));
      }
      // What the window showed instead, so a failure that happens once in many
      // rounds can be read from its log.
      const shown = await s
        .run("const a = document.querySelector('.qv-app'); return `route ${a?.dataset.route ?? '?'}: ${(document.body?.innerText ?? '').replace(/\\s+/g, ' ').slice(0, 800)}`")
        .catch((err) => `(the page could not be read: ${err?.message ?? err})`);
      throw new Error(`${css}: "${last}" never matched ${re}; the window showed ${shown}`);
    },
    // The window as a PNG; `timeoutMs` bounds a driver whose picture stalls.
    screenshot: async (timeoutMs) => Buffer.from(await s.call('GET', '/screenshot', undefined, timeoutMs), 'base64'),
    close: () => wire(base, 'DELETE', `/session/${id}`).catch(() => {}),
  };
  return s;
}
