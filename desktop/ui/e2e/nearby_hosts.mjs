// The hosts of the nearby end-to-end runs (the tests and scripts/demo-nearby):
// a LAN of network namespaces (testing/netns-lan), the BLE hub, and the real
// program on each host under a WebDriver inside that host's namespace, with
// the steps a person takes on its pages.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { newSession, startDriverInNamespace } from './webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const netnsLan = path.resolve(here, '../../../testing/netns-lan');

export const onPath = (program) => {
  try {
    execFileSync('which', [program], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
// Why a suite of hosts cannot run here ('' when it can): each of `programs`
// ([variable, what it names]) must name a file, and the display, the driver,
// root and iproute2 must be there.
export function missingForHosts(programs) {
  const absent = programs.find(([name]) => !process.env[name] || !existsSync(process.env[name]));
  return absent ? `${absent[0]} names no ${absent[1]}`
    : !process.env.DISPLAY ? 'no display (run under Xvfb)'
    : !onPath('WebKitWebDriver') ? 'WebKitWebDriver is missing (Debian package webkit2gtk-driver)'
    : process.getuid?.() !== 0 ? 'network namespaces need root'
    : !onPath('ip') ? 'iproute2 (ip) is missing'
    : '';
}

// Far above any step on a loaded machine: reaching one is a failure, never a bound.
export const WAIT_MS = 90_000;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// `ms` is longer only for a step that waits out a product bound of its own.
export async function until(what, fn, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`never: ${what}`);
    await sleep(200);
  }
}

// Namespaces `${name}-h1` .. `${name}-h${count}` on one bridge; `drop` removes them.
export function makeLan(name, count) {
  execFileSync(netnsLan, ['down', name]);
  execFileSync(netnsLan, ['up', name, String(count)]);
  return {
    name,
    drop: () => execFileSync(netnsLan, ['down', name]),
    cut: (i) => execFileSync(netnsLan, ['cut', name, String(i)]),
    mend: (i) => execFileSync(netnsLan, ['mend', name, String(i)]),
    // A veth pair between hosts i and j for the simulated direct Wi-Fi group.
    group: (i, j) => execFileSync(netnsLan, ['group', name, String(i), String(j)]),
  };
}

// qv-ble-hub on `socket`, ready once the socket exists.
export async function startHub(hubBin, socket) {
  const proc = spawn(hubBin, [socket], { stdio: 'ignore' });
  await until('the BLE hub', async () => existsSync(socket));
  return proc;
}

// A copy of the display's X authority whose cookie holds for any host name
// (the hosts have names of their own), under `dir`; none without xauth or a
// cookie. The user's own authority file is left as it is.
function displayAuthority(dir) {
  const copy = path.join(dir, 'Xauthority');
  if (existsSync(copy)) return copy;
  try {
    const cookies = execFileSync('xauth', ['nlist', process.env.DISPLAY ?? ''], { encoding: 'utf8' });
    if (!cookies.trim()) return undefined;
    // The first field of each entry is its address family; ffff matches any host.
    const wild = cookies.trim().split('\n').map((l) => `ffff${l.slice(4)}`).join('\n');
    execFileSync('xauth', ['-f', copy, 'nmerge', '-'], { input: `${wild}\n`, stdio: ['pipe', 'ignore', 'ignore'] });
    return copy;
  } catch {
    return undefined;
  }
}

// The name of host `label`'s machine, which its program shows its peers.
export const hostOf = (label) => `host-${label.toLowerCase()}`;

// The data folder of desktop host `label` under `dir`.
export const hostFolder = (dir, label) => path.join(dir, label, 'data', 'com.quorvane.app');

// Makes host `label`'s data folder once: a device of an account of its own,
// or with `joinFrom` a second device of that host's account (neither program
// running).
export function provisionHost({ label, dir, fixtureBin, joinFrom }) {
  const folder = hostFolder(dir, label);
  if (existsSync(folder)) return;
  mkdirSync(path.dirname(folder), { recursive: true });
  if (joinFrom) execFileSync(fixtureBin, ['join', hostFolder(dir, joinFrom), folder, `Host ${label}`]);
  else execFileSync(fixtureBin, ['provision', folder, `Host ${label}`]);
}

// Host `label` on namespace h`index` of `lan`: its own data, runtime and
// cache folders under `dir`, a device of an account of its own (made once by
// qv-fixture: the program starts its discovery and BLE control only
// with an account), its driver, and the program's window session.
// QV_E2E_LOG, when set, is every host's log filter (a reader of a failure
// may want more than the suite keeps).
// With `wifiMedium` (a folder the group's two hosts share) the program gets
// the simulated direct Wi-Fi platform over the host's "grp0" veth. `env`
// adds to the program's environment (a hub socket left out gives no BLE medium).
// `ns` names the host's namespace where it is not one of `lan`'s.
export async function startHost({ label, index, lan, ns, dir, binary, hubSocket, fixtureBin, account = true, wifiMedium, env: extra = {} }) {
  const root = path.join(dir, label);
  const env = { ...process.env, QV_LOG: process.env.QV_E2E_LOG ?? 'qv=info,qv::transport::ble=debug', ...extra };
  if (hubSocket) env.QV_BLE_HUB = hubSocket;
  if (wifiMedium) {
    mkdirSync(wifiMedium, { recursive: true });
    env.QV_PEER_WIFI_VETH = `${lan.name}-h${index}:grp0:${wifiMedium}`;
  }
  for (const [key, sub] of [['QV_DATA_HOME', 'data'], ['HOME', 'home'], ['XDG_RUNTIME_DIR', 'runtime'], ['XDG_CACHE_HOME', 'cache'], ['XDG_CONFIG_HOME', 'config'], ['XDG_DATA_HOME', 'xdg-data']]) {
    env[key] = path.join(root, sub);
    mkdirSync(env[key], { recursive: true });
  }
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  const xauth = displayAuthority(dir);
  if (xauth) env.XAUTHORITY = xauth;
  env.QV_AUTOMATION_ANSWERS = path.join(root, 'answers.json');
  writeFileSync(env.QV_AUTOMATION_ANSWERS, '{}');
  const folder = hostFolder(dir, label);
  if (account) provisionHost({ label, dir, fixtureBin });
  const driver = await startDriverInNamespace(ns ?? `${lan.name}-h${index}`, path.join(dir, `${label}.driver.sock`), env, hostOf(label));
  const s = await newSession(driver.base, binary, ['--automation']);
  return {
    label,
    driver,
    s,
    root,
    downloads: path.join(folder, 'downloads'),
    // What GTK's dialogs answer next: the file chooser's paths, a message's button.
    answer: (a) => writeFileSync(env.QV_AUTOMATION_ANSWERS, JSON.stringify(a)),
    async stop() {
      await s.close();
      await driver.stop();
    },
  };
}

// testing/qv-invoke on namespace h`index` of `lan`, a device of an account of
// its own: `call` writes one command line and answers its answer's object.
// `ns` names its namespace where it is not one of `lan`'s; `env` adds to its environment.
export function startInvokeHost({ label, index, lan, ns, dir, invokeBin, fixtureBin, hubSocket, account = true, env: extra = {} }) {
  const home = path.join(dir, label);
  mkdirSync(home, { recursive: true });
  const folder = path.join(home, 'com.quorvane.app');
  if (account && !existsSync(folder)) execFileSync(fixtureBin, ['provision', folder, `Host ${label}`]);
  const proc = spawn('ip', ['netns', 'exec', ns ?? `${lan.name}-h${index}`, invokeBin], { env: { ...process.env, QV_DATA_HOME: home, QV_BLE_HUB: hubSocket, QV_LOG: process.env.QV_E2E_LOG ?? 'qv=info', ...extra }, stdio: ['pipe', 'pipe', 'pipe'] });
  const log = { text: '' };
  proc.stderr.on('data', (d) => (log.text += d));
  const waiting = new Map();
  const events = [];
  let pending = '';
  proc.stdout.on('data', (d) => {
    pending += d;
    for (let nl; (nl = pending.indexOf('\n')) >= 0; pending = pending.slice(nl + 1)) {
      let line;
      try {
        line = JSON.parse(pending.slice(0, nl));
      } catch {
        continue;  // only answers and events are JSON; nothing else is waited for
      }
      if (line.id !== undefined && waiting.has(line.id)) waiting.get(line.id)(line), waiting.delete(line.id);
      else if (line.event) events.push(line);
    }
  });
  let next = 1;
  return {
    label,
    log,
    // The events it wrote, as {event, payload}, in order.
    events,
    // The payload of the first event `name` that `wanted` accepts.
    event: (name, wanted = () => true) => until(`${label}'s ${name}`, async () => events.find((e) => e.event === name && wanted(e.payload))?.payload),
    call(cmd, args = {}) {
      const id = next++;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        proc.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      });
    },
    stop: () => new Promise((resolve) => (proc.once('exit', resolve), proc.stdin.end())),
  };
}

export const clickText = (s, text) =>
  s.run(`const b = [...document.querySelectorAll('button, label')].find((e) => e.textContent.trim().startsWith(arguments[0])); if (!b) return false; b.click(); return true;`, [text]);
export const invoke = (s, cmd, args = {}) =>
  s.runAsync(`const done = arguments[arguments.length - 1]; window.__QV__.invoke(arguments[0], arguments[1]).then(done, (e) => done({ failed: String(e?.message ?? e) }));`, [cmd, args]);

// The Nearby screen, from wherever the page is: the welcome (as a guest),
// Home's "FIND DEVICES", or back to Home first through its tab.
export async function toNearby(s) {
  await s.waitText('#root', /quorvane|NO ONE HERE YET/);
  await until('the Nearby screen', async () => {
    if (await s.run("return !!document.querySelector('[data-testid=nearby]')")) return true;
    if (await s.run("return !!document.querySelector('[data-testid=home]')")) await clickText(s, 'FIND DEVICES');
    else await s.run("(document.querySelector('[data-testid=guest]') ?? document.querySelector('[data-testid=tab-Home]'))?.click()");
    return false;
  });
}

// The unified row of device `id` on host `h` once `wanted` accepts it.
export async function rowOf(h, id, what, wanted) {
  let listed;
  return until(what, async () => {
    listed = await invoke(h.s, 'list_unified_devices');
    const r = Array.isArray(listed) ? listed.find((d) => d.device_id === id) : undefined;
    return r && wanted(r) ? r : undefined;
  }).catch((e) => {
    throw new Error(`${e.message}: ${h.label} lists ${JSON.stringify(listed)}`);
  });
}

// On their Nearby screens: `b` turns on Visible, `a` picks `b` once it is
// heard over the LAN and the medium, both compare the digits (`seen` gets
// each page's digits as they show), both confirm, and each lists the other
// as paired. Answers the digits both pages showed.
export async function pairFromWindows(a, b, seen = async () => {}) {
  await toNearby(a.s);
  await toNearby(b.s);
  if (!(await clickText(b.s, 'Visible to people nearby'))) throw new Error('no Visible toggle on B');
  await b.s.waitText('[data-testid=nearby] .qv-kicker', /^Visible$/, 600);
  const aId = await invoke(a.s, 'get_nearby_device_id');
  const bId = await invoke(b.s, 'get_nearby_device_id');
  const row = await rowOf(a, bId, 'B on the LAN and the BLE medium', (r) => r.on_lan && r.on_ble);
  if (row.paired) throw new Error('B was paired before the pick');
  await until('the Pair button on A', () => a.s.run("const b = [...document.querySelectorAll('[data-testid=nearby-row] button')].find((e) => e.textContent.startsWith('Pair with')); if (b) b.click(); return !!b;"));
  const digits = {};
  for (const h of [a, b]) {
    digits[h.label] = await h.s.waitText('[data-testid=pairing-compare] .qv-sas', /^\d{3} \d{3}$/, 600);
    await seen(h, digits[h.label]);
  }
  for (const h of [b, a]) await until('the confirm button', () => clickText(h.s, 'The digits match — pair'));
  await rowOf(a, bId, 'A lists B as paired', (r) => r.paired);
  await rowOf(b, aId, 'B lists A as paired', (r) => r.paired);
  return { digits, aId, bId };
}

// The text of the first element matching `css` on the page, or ''.
export const textOf = (s, css) => s.run("return document.querySelector(arguments[0])?.textContent ?? ''", [css]);

// Waits until `css` shows text matching `re`, with the suite's deadline.
export const showing = (h, css, re, ms = WAIT_MS) =>
  until(`${h.label} shows ${css} matching ${re}`, async () => {
    const t = await textOf(h.s, css);
    return re.test(t) ? t : undefined;
  }, ms).catch(async (e) => {
    throw new Error(`${e.message}; the page reads: ${await textOf(h.s, '#root').catch(() => '?')}`);
  });

// A tab of the main window (Home, Activity, ...), from any screen.
export async function toTab(s, tab) {
  await until(`the ${tab} tab`, () => s.run("const b = document.querySelector(`[data-testid='tab-${arguments[0]}']`); if (b) b.click(); return !!b;", [tab]));
}

// On `a`'s Nearby screen: Send on device `peerId`'s row, Files, Choose files
// (the chooser answers `paths`), Send. A paired peer's card must be answered
// before the progress screen shows (`sentFromWindow` waits for it).
export async function sendFromWindow(a, peerId, paths) {
  a.answer({ open: paths });
  await toNearby(a.s);
  await until(`the Send button of ${peerId} on ${a.label}`, () =>
    a.s.run("const b = [...document.querySelectorAll(`[data-testid=nearby-row][data-device-id='${arguments[0]}'] button`)].find((e) => e.textContent === 'Send'); if (b) b.click(); return !!b;", [peerId]),
  );
  await composeAndSend(a, paths);
}
// On `a`'s Compose screen: Files, Choose files (the chooser answers what
// `a.answer` last gave it), Send once it counts `paths`.
export async function composeAndSend(a, paths) {
  await until('the Files row of Compose', async () => (await a.s.run("return !!document.querySelector('[data-testid=compose]')")) && clickText(a.s, 'Files'));
  await until('the file chooser', () => a.s.run("const b = document.querySelector('[data-testid=choose-files]'); if (b) b.click(); return !!b;"));
  await showing(a, '[data-testid=send-button]', new RegExp(`^Send ${paths.length}$`));
  await a.s.click('[data-testid=send-button]');
}
export const sentFromWindow = (a) => showing(a, '[data-testid=progress] .qv-kicker', /TRANSFERRING TO|TRANSFER COMPLETE|TRANSFER FAILED/);

// The name `h`'s Nearby screen gives device `peerId`.
export const nameOn = async (h, peerId) => {
  await toNearby(h.s);
  return until(`${peerId}'s row on ${h.label}`, () => h.s.run("return document.querySelector(`[data-testid=nearby-row][data-device-id='${arguments[0]}'] .qv-row-label`)?.textContent", [peerId]));
};

// On `b`'s page: the incoming card, read, then Accept. Answers the card's text.
export async function acceptIncoming(b) {
  const card = await showing(b, '[data-testid=nearby-incoming]', /wants to send you files/);
  await b.s.click('[data-testid=accept-incoming]');
  await until('the card to go', async () => !(await b.s.run("return !!document.querySelector('[data-testid=nearby-incoming]')")));
  return card;
}

// On `b`'s Activity tab: opens the transfer in flight (its progress screen).
export async function openInFlight(b) {
  await toTab(b.s, 'Activity');
  await until(`${b.label}'s transfer in flight`, () =>
    b.s.run("const sec = [...document.querySelectorAll('.qv-section')].find((e) => e.textContent.startsWith('IN FLIGHT')); const r = sec?.querySelector('button.qv-row'); if (r) r.click(); return !!r;"),
  );
}

// The progress screen's state: its kicker, its title, the percentage shown.
export async function progressOf(s) {
  return s.run(`const p = document.querySelector('[data-testid=progress]');
    if (!p) return null;
    const bytes = p.querySelector('[data-testid=progress-bytes]')?.textContent ?? '';
    const m = /· (\\d+)%/.exec(bytes);
    return { kicker: p.querySelector('.qv-kicker')?.textContent ?? '', title: p.querySelector('.qv-title')?.textContent ?? '', pct: m ? Number(m[1]) : null, text: p.textContent };`);
}

// The Activity list of `h`: each history row's text.
export async function historyOf(h) {
  await toTab(h.s, 'Activity');
  return h.s.run("return [...document.querySelectorAll('[data-testid=history-row]')].map((e) => e.textContent)");
}

// Keeps every payload of events `names` the page of `h` receives from now
// on, in order (a second call starts the list again); `seen(h)` answers them
// as [name, payload] pairs.
export const record = (h, names) =>
  h.s.runAsync(
    `const done = arguments[arguments.length - 1];
     window.__e2eSeen = [];
     const fresh = arguments[0].filter((n) => !(window.__e2eHeard ||= new Set()).has(n));
     fresh.forEach((n) => window.__e2eHeard.add(n));
     Promise.all(fresh.map((n) => window.__QV__.listen(n, (p) => window.__e2eSeen.push([n, p])))).then(() => done(true), (e) => done(String(e)));`,
    [names],
  );
export const seen = (h) => h.s.run('return window.__e2eSeen ?? []');
