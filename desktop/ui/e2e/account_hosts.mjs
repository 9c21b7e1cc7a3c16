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
import { composeAndSend, invoke, makeLan, missingForHosts, showing, startHost, textOf, toTab, until } from './nearby_hosts.mjs';
import { makeInternet } from './internet_net.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverScript = path.resolve(here, '../../../testing/account-server/server.js');
const relayScript = path.join(here, 'unix_relay.mjs');

export const binary = process.env.QV_DESKTOP_BIN;
export const missing = missingForHosts([['QV_DESKTOP_BIN', 'program']]);

// The account server with --plain; resolves its port once it has printed it.
// It ends when its standard input does. With `turn` ({ secret, uri }) it mints
// relay credentials for that TURN server.
export function startAccountServer({ turn } = {}) {
  const turnArgs = turn ? ['--turn-secret', turn.secret, '--turn-uri', turn.uri] : [];
  const proc = spawn(process.execPath, [serverScript, '--plain', ...turnArgs], { stdio: ['pipe', 'pipe', 'inherit'] });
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

// Moves the test server's clock on by `secs` (what it counts codes, pings
// and timestamps by), as if that time had passed.
export async function stepServerClock(server, secs) {
  const r = await fetch(`http://127.0.0.1:${server.port}/_test/clock`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ step: secs }) });
  if (!r.ok) throw new Error(`the server's clock did not move: ${r.status} ${await r.text()}`);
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
// starts a program with no account on host `index`. With `internet` the hosts
// are those of testing/netns-internet grown by its LAN (makeInternet), coturn
// runs in host s and the server mints credentials for it; `index` is then a
// host's letter ('a', 'a2', 'b') and `rig.net` the hosts.
export function accountRig({ artifacts = '', count = 2, internet = false } = {}) {
  const root = process.env.QV_E2E_ARTIFACTS || path.join(tmpdir(), 'qv-e2e-artifacts');
  const rig = { hosts: {}, artifacts: path.join(root, artifacts) };
  const relays = [];
  const nsOf = (index) => (internet ? rig.net.ns(index) : `${rig.lan.name}-h${index}`);
  rig.nsOf = nsOf;

  rig.start = async (label, index, env = {}) => {
    rig.hosts[label] = await startHost({ label, index, ns: nsOf(index), lan: rig.lan, dir: rig.dir, binary, account: false, env: { QV_SERVER_URL: rig.server.url, ...(rig.net?.programEnv ?? {}), ...env } });
    // The display its window is on (a host can have one of its own).
    rig.hosts[label].display = env.DISPLAY ?? process.env.DISPLAY;
    return rig.hosts[label];
  };
  rig.stop = async (label) => {
    const h = rig.hosts[label];
    if (!h) return;
    await h.stop();
    writeFileSync(path.join(rig.artifacts, `${label}.log`), h.driver.log.text);
    delete rig.hosts[label];
  };
  // A picture of `h`'s window; the driver's picture can stall, and its
  // display's stands in for one not there in 5 s.
  rig.shot = async (h, name) => {
    const file = path.join(rig.artifacts, `${name}-${h.label}.png`);
    try {
      writeFileSync(file, await h.s.screenshot(5_000));
    } catch {
      execFileSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: h.display ?? process.env.DISPLAY } });
    }
  };

  before(async () => {
    rig.dir = mkdtempSync(path.join(tmpdir(), 'qv-e2e-accounts-'));
    mkdirSync(rig.artifacts, { recursive: true });
    if (internet) {
      rig.net = await makeInternet(`qvnet${process.pid}`, rig.dir, rig.artifacts);
      rig.server = await startAccountServer({ turn: rig.net.turn });
    } else {
      rig.server = await startAccountServer();
      rig.lan = makeLan(`qvacct${process.pid}`, count);
    }
    // The server's port in the root namespace, reached through one socket ...
    const socket = path.join(rig.dir, 'server.sock');
    const serverSide = async () => {
      rig.serverRelay = spawn(process.execPath, [relayScript, socket, String(rig.server.port)], { stdio: 'ignore' });
      await until('the server socket', async () => existsSync(socket));
    };
    await serverSide();
    // The server gone from every host at once, as a server that stopped:
    // its connections close, new ones are refused. `serverBack` ends it.
    rig.serverAway = async () => {
      const ended = new Promise((resolve) => rig.serverRelay.once('exit', resolve));
      rig.serverRelay.kill();
      await ended;
      rmSync(socket, { force: true });
    };
    rig.serverBack = serverSide;
    // ... which each host's own 127.0.0.1 on the same port leads to.
    for (const ns of internet ? rig.net.hosts : Array.from({ length: count }, (_, i) => nsOf(i + 1))) {
      relays.push(spawn('ip', ['netns', 'exec', ns, process.execPath, relayScript, '--to-socket', String(rig.server.port), socket], { stdio: 'ignore' }));
      await until(`the server in ${ns}`, async () => {
        execFileSync('ip', ['netns', 'exec', ns, 'bash', '-c', `exec 5<>/dev/tcp/127.0.0.1/${rig.server.port}`], { stdio: 'ignore' });
        return true;
      });
    }
  });
  after(async () => {
    for (const label of Object.keys(rig.hosts)) await rig.stop(label);
    rig.serverRelay?.kill();
    for (const r of relays) r.kill();
    rig.server?.stop();
    rig.lan?.drop();
    await rig.net?.drop();
    if (rig.dir) rmSync(rig.dir, { recursive: true, force: true, maxRetries: 20 });
  });
  return rig;
}

// On a fresh program's welcome: "Create an account" with a name and an
// e-mail address, the code mailed to it typed on the next page. Answers once
// the page has left the verify screen with an account.
// With `wrongFirst` that code is typed first, and the page must refuse it in
// words and stay on the verify screen.
export async function createAccountFromWelcome(h, server, { name, email, wrongFirst }) {
  await showing(h, '#root', /quorvane/);
  await until(`${h.label}'s create-account button`, () => h.s.run("const b = document.querySelector('[data-testid=create-account]'); if (b) b.click(); return !!b;"));
  await showing(h, '[data-testid=signin]', /Create your account/);
  await typeUntil(h, "[data-testid=signin] input[placeholder='Your name']", name);
  await typeUntil(h, "[data-testid=signin] input[placeholder='E-mail']", email);
  await clickUntil(h, 'Continue');
  await showing(h, '[data-testid=verify]', new RegExp(`Enter the code we sent to ${email.replace('.', '\\.')}`));
  const code = await mailedCode(server, email);
  if (wrongFirst) {
    await typeUntil(h, "[data-testid=verify] input[placeholder='Code']", wrongFirst);
    await clickUntil(h, 'Verify');
    await showing(h, '[data-testid=verify] .qv-error', /\S/);
  }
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

// Whether the program can send to a friend as the page does: a friend with one
// device gets a transfer offer, one with several a send to the friend (a
// program without a command answers it as unknown).
export async function sendsToFriends(h) {
  for (const command of ['send_to_friend', 'create_transfer_offer_to_device']) {
    const r = await invoke(h.s, command, {});
    if (r && typeof r === 'object' && r.failed === `Command ${command} not found`) return false;
  }
  return true;
}

// Until `h`'s Friends screen lists a friend whose row begins with `name`.
export const listingFriend = (h, name) =>
  showing(h, '[data-testid=friends]', new RegExp(`YOUR FRIENDS${name}`)).catch(async (e) => {
    throw new Error(`${e.message}; friends_snapshot: ${JSON.stringify(await invoke(h.s, 'friends_snapshot'))}`);
  });

// On `a`'s Home: the friend's device row, its friend page once it reads
// `presence`, Send, Files, the chooser answering `files`, Send.
async function sendFromFriendPage(a, friend, presence, files) {
  a.answer({ open: files });
  await toTab(a.s, 'Home');
  await until(`${friend}'s row on ${a.label}'s Home`, () => a.s.run("const r = [...document.querySelectorAll('[data-testid=device-row]')].find((e) => e.textContent.includes(arguments[0])); if (r) r.click(); return !!r;", [`@${friend}`]));
  await showing(a, '[data-testid=friend-detail]', presence);
  await clickUntil(a, 'Send');
  await composeAndSend(a, files);
}
export const sendToFriendFromWindow = (a, friend, files) => sendFromFriendPage(a, friend, /Online/, files);
// The same send to a friend whose page reads Offline: the page still sends
// (an offer waits for their device), and offers the mailbox when it finds
// no device to reach.
export const sendToOfflineFriendFromWindow = (a, friend, files) => sendFromFriendPage(a, friend, /Offline/, files);

// On `a`'s page, whichever way it offers the mailbox for a send it could not
// deliver: the send's outcome once no device of theirs is known, or the
// "Couldn't reach" card once their device left the offer unanswered. Clicks
// it; answers the text of the button clicked.
export const leaveInMailbox = (a) =>
  until(`${a.label}'s offer of the mailbox`, () =>
    a.s.run(`const b = [...document.querySelectorAll('[data-testid=delivery-failed] button, [data-testid=send-outcomes] button')].find((e) => /mailbox/.test(e.textContent));
      if (b) b.click(); return b ? b.textContent : undefined;`),
  );

// On `b`'s Activity: the mailbox item from `from` (the rows above the
// history), opened, then "Download to this device" until the page says
// where it went. Answers that text.
export async function downloadFromMailbox(b, from) {
  await toTab(b.s, 'Activity');
  await until(`${b.label}'s mailbox item from ${from}`, () =>
    b.s.run("const r = [...document.querySelectorAll('[data-testid=activity] button.qv-row')].find((e) => !e.closest('[data-testid=history]') && e.textContent.startsWith('From ') && e.textContent.toLowerCase().includes(arguments[0].toLowerCase())); if (r) r.click(); return !!r;", [from]),
  ).catch(async (e) => {
    throw new Error(`${e.message}; list_mailbox_batches: ${JSON.stringify(await invoke(b.s, 'list_mailbox_batches', {}))}; Activity: ${await textOf(b.s, '[data-testid=activity]').catch(() => '')}`);
  });
  await clickUntil(b, 'Download to this device');
  return showing(b, '[data-testid=activity-detail]', /Downloaded/);
}

// `b`'s incoming card once it names `from`: its text.
export const offerCard = (b, from) => showing(b, '[data-testid=incoming-offers]', new RegExp(from));
// On `b`'s incoming card: the button `button` of the offer whose row holds
// `text` (a card can also list an older offer of the same sender).
export const answerOfferOn = (b, text, button) =>
  until(`${b.label}'s ${button} on the offer of ${text}`, () =>
    b.s.run("const row = [...document.querySelectorAll('[data-testid=incoming-offers] li')].find((e) => e.textContent.includes(arguments[0])); const x = row && [...row.querySelectorAll('button')].find((e) => e.textContent === arguments[1]); if (x) x.click(); return !!x;", [text, button]),
  );
export const answerCard = (b, button) => until(`${b.label}'s ${button} on the card`, () => b.s.run("const b = [...document.querySelectorAll('[data-testid=incoming-offers] button')].find((e) => e.textContent === arguments[0]); if (b) b.click(); return !!b;", [button]));

export { textOf };
