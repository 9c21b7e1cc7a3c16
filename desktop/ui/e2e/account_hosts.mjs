// The hosts of the window suites that reach the account server: the test
// account server (plain HTTP and its signalling WebSocket) in the root
// namespace, brought to each host's own 127.0.0.1 through the Unix-socket
// relay, a LAN of network namespaces (testing/netns-lan) without a BLE
// medium, and on each host the real program, fresh, under its driver; with
// the steps a person takes on the account pages.
import { after, before } from 'node:test';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { invoke, makeLan, missingForHosts, showing, startHost, textOf, toTab, until } from './nearby_hosts.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverScript = path.resolve(here, '../../../testing/account-server/server.js');
const relayScript = path.join(here, 'unix_relay.mjs');

export const binary = process.env.QV_DESKTOP_BIN;
export const missing = missingForHosts([['QV_DESKTOP_BIN', 'program']]);

// The account server with --plain; resolves its port once it has printed it.
// It ends when its standard input does.
export function startAccountServer() {
  const proc = spawn(process.execPath, [serverScript, '--plain'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    proc.once('exit', (code) => reject(new Error(`the account server ended (${code}) before it named its port`)));
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      const { port } = JSON.parse(out.slice(0, nl));
      resolve({ proc, port, url: `ws://127.0.0.1:${port}/ws`, stop: () => proc.stdin.end() });
    });
  });
}

// What the test server tells a test and a person reads elsewhere: the last
// one-time code mailed to `handle`.
export async function mailedCode(server, handle) {
  return until(`a code mailed to ${handle}`, async () => {
    const r = await fetch(`http://127.0.0.1:${server.port}/_test/otp?handle=${encodeURIComponent(handle)}`);
    return r.ok ? (await r.json()).code : undefined;
  });
}

// Types `text` into the input `css` the way a keyboard would reach the page.
export const typeInto = (s, css, text) =>
  s.run("const e = document.querySelector(arguments[0]); if (!e) return false; e.value = arguments[1]; e.dispatchEvent(new Event('input', { bubbles: true })); return true;", [css, text]);
export const typeUntil = (h, css, text) => until(`${h.label}'s ${css}`, () => typeInto(h.s, css, text));
// Clicks the first enabled button whose text begins with `text`, once there is
// one (a button waits disabled until the page has taken what was typed).
export const clickUntil = (h, text) =>
  until(`${h.label}'s "${text}"`, () =>
    h.s.run("const b = [...document.querySelectorAll('button')].find((e) => !e.disabled && e.textContent.trim().startsWith(arguments[0])); if (b) b.click(); return !!b;", [text]),
  );

// A rig: the server, its relays and `count` hosts' namespaces made before the
// suite's first test and removed after its last; `rig.start(label, index)`
// starts a program with no account on host `index`.
export function accountRig({ artifacts = '', count = 2 } = {}) {
  const root = process.env.QV_E2E_ARTIFACTS || path.join(tmpdir(), 'qv-e2e-artifacts');
  const rig = { hosts: {}, artifacts: path.join(root, artifacts) };
  const relays = [];

  rig.start = async (label, index) => {
    rig.hosts[label] = await startHost({ label, index, lan: rig.lan, dir: rig.dir, binary, account: false, env: { QV_SERVER_URL: rig.server.url } });
    return rig.hosts[label];
  };
  rig.stop = async (label) => {
    const h = rig.hosts[label];
    if (!h) return;
    await h.stop();
    writeFileSync(path.join(rig.artifacts, `${label}.log`), h.driver.log.text);
    delete rig.hosts[label];
  };
  // A picture of `h`'s window; the driver's picture can stall, and the
  // display's stands in for one not there in 5 s.
  rig.shot = async (h, name) => {
    const file = path.join(rig.artifacts, `${name}-${h.label}.png`);
    try {
      writeFileSync(file, await h.s.screenshot(5_000));
    } catch {
      execFileSync('import', ['-window', 'root', file]);
    }
  };

  before(async () => {
    rig.dir = mkdtempSync(path.join(tmpdir(), 'qv-e2e-accounts-'));
    mkdirSync(rig.artifacts, { recursive: true });
    rig.server = await startAccountServer();
    rig.lan = makeLan(`qvacct${process.pid}`, count);
    // The server's port in the root namespace, reached through one socket ...
    const socket = path.join(rig.dir, 'server.sock');
    relays.push(spawn(process.execPath, [relayScript, socket, String(rig.server.port)], { stdio: 'ignore' }));
    await until('the server socket', async () => existsSync(socket));
    // ... which each host's own 127.0.0.1 on the same port leads to.
    for (let i = 1; i <= count; i++) {
      const ns = `${rig.lan.name}-h${i}`;
      relays.push(spawn('ip', ['netns', 'exec', ns, process.execPath, relayScript, '--to-socket', String(rig.server.port), socket], { stdio: 'ignore' }));
      await until(`the server in ${ns}`, async () => {
        execFileSync('ip', ['netns', 'exec', ns, 'bash', '-c', `exec 5<>/dev/tcp/127.0.0.1/${rig.server.port}`], { stdio: 'ignore' });
        return true;
      });
    }
  });
  after(async () => {
    for (const label of Object.keys(rig.hosts)) await rig.stop(label);
    for (const r of relays) r.kill();
    rig.server?.stop();
    rig.lan?.drop();
    if (rig.dir) rmSync(rig.dir, { recursive: true, force: true, maxRetries: 20 });
  });
  return rig;
}

// On a fresh program's welcome: "Create an account" with a name and an
// e-mail address, the code mailed to it typed on the next page. Answers once
// the page has left the verify screen with an account.
export async function createAccountFromWelcome(h, server, { name, email }) {
  await showing(h, '#root', /quorvane/);
  await until(`${h.label}'s create-account button`, () => h.s.run("const b = document.querySelector('[data-testid=create-account]'); if (b) b.click(); return !!b;"));
  await showing(h, '[data-testid=signin]', /Create your account/);
  await typeUntil(h, "[data-testid=signin] input[placeholder='Your name']", name);
  await typeUntil(h, "[data-testid=signin] input[placeholder='E-mail']", email);
  await clickUntil(h, 'Continue');
  await showing(h, '[data-testid=verify]', new RegExp(`Enter the code we sent to ${email.replace('.', '\\.')}`));
  const code = await mailedCode(server, email);
  await typeUntil(h, "[data-testid=verify] input[placeholder='Code']", code);
  await clickUntil(h, 'Verify');
  await showing(h, '#root', /^(?![^]*Check your e-mail)/);
  await until(`${h.label} with an account`, async () => (await invoke(h.s, 'server_link_status'))?.handles?.includes(email));
}

// The Profile screen, from Settings' first row (the account's own).
export async function toProfile(h) {
  await toTab(h.s, 'Settings');
  await until(`${h.label}'s Profile row`, () => h.s.run("const r = document.querySelector('[data-testid=settings] button.qv-row'); if (r) r.click(); return !!r;"));
  return showing(h, '[data-testid=profile]', /Profile/);
}

// On Profile: a user name typed and claimed; answers the Profile's text once it shows "@name".
export async function claimUsername(h, name) {
  await toProfile(h);
  await typeUntil(h, "[data-testid=profile] input[placeholder='pick a username']", name);
  await clickUntil(h, 'Claim username');
  return showing(h, '[data-testid=profile]', new RegExp(`USERNAME\\s*@${name}`));
}

// A screen reached from Settings through rows labelled `rows`, in order.
export async function throughSettings(h, rows, testid) {
  await toTab(h.s, 'Settings');
  for (const r of rows) await clickUntil(h, r);
  return showing(h, `[data-testid=${testid}]`, /\S/);
}

export { textOf };
