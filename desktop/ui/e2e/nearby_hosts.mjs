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

// Far above any step on a loaded machine: reaching one is a failure, never a bound.
export const WAIT_MS = 90_000;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export async function until(what, fn) {
  const end = Date.now() + WAIT_MS;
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
  return { name, drop: () => execFileSync(netnsLan, ['down', name]), cut: (i) => execFileSync(netnsLan, ['cut', name, String(i)]), mend: (i) => execFileSync(netnsLan, ['mend', name, String(i)]) };
}

// qv-ble-hub on `socket`, ready once the socket exists.
export async function startHub(hubBin, socket) {
  const proc = spawn(hubBin, [socket], { stdio: 'ignore' });
  await until('the BLE hub', async () => existsSync(socket));
  return proc;
}

// Host `label` on namespace h`index` of `lan`: its own data, runtime and
// cache folders under `dir`, a device of an account of its own (made once by
// qv-fixture: the program starts its receiver, discovery and BLE control only
// with an account), its driver, and the program's window session.
export async function startHost({ label, index, lan, dir, binary, hubSocket, fixtureBin }) {
  const root = path.join(dir, label);
  const env = { ...process.env, QV_BLE_HUB: hubSocket, QV_LOG: 'qv=info,qv::transport::ble=debug' };
  for (const [key, sub] of [['QV_DATA_HOME', 'data'], ['HOME', 'home'], ['XDG_RUNTIME_DIR', 'runtime'], ['XDG_CACHE_HOME', 'cache'], ['XDG_CONFIG_HOME', 'config'], ['XDG_DATA_HOME', 'xdg-data']]) {
    env[key] = path.join(root, sub);
    mkdirSync(env[key], { recursive: true });
  }
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  env.QV_AUTOMATION_ANSWERS = path.join(root, 'answers.json');
  writeFileSync(env.QV_AUTOMATION_ANSWERS, '{}');
  const folder = path.join(env.QV_DATA_HOME, 'com.quorvane.app');
  if (!existsSync(folder)) execFileSync(fixtureBin, ['provision', folder, `Host ${label}`]);
  const driver = await startDriverInNamespace(`${lan.name}-h${index}`, path.join(dir, `${label}.driver.sock`), env);
  const s = await newSession(driver.base, binary, ['--automation']);
  return {
    label,
    driver,
    s,
    root,
    downloads: path.join(folder, 'downloads'),
    async stop() {
      await s.close();
      await driver.stop();
    },
  };
}

// testing/qv-invoke on namespace h`index` of `lan`, a device of an account of
// its own: `call` writes one command line and answers its answer's object.
export function startInvokeHost({ label, index, lan, dir, invokeBin, fixtureBin, hubSocket }) {
  const home = path.join(dir, label);
  mkdirSync(home, { recursive: true });
  const folder = path.join(home, 'com.quorvane.app');
  if (!existsSync(folder)) execFileSync(fixtureBin, ['provision', folder, `Host ${label}`]);
  const proc = spawn('ip', ['netns', 'exec', `${lan.name}-h${index}`, invokeBin], { env: { ...process.env, QV_DATA_HOME: home, QV_BLE_HUB: hubSocket, QV_LOG: 'qv=info' }, stdio: ['pipe', 'pipe', 'pipe'] });
  const log = { text: '' };
  proc.stderr.on('data', (d) => (log.text += d));
  const waiting = new Map();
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
    }
  });
  let next = 1;
  return {
    label,
    log,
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

// Home, then the Nearby screen.
export async function toNearby(s) {
  await s.waitText('#root', /quorvane|NO ONE HERE YET/);
  await until('Home', async () => {
    if (await s.run("return !!document.querySelector('[data-testid=home]')")) return true;
    await s.run("document.querySelector('[data-testid=guest]')?.click()");
    return false;
  });
  await until('the Nearby screen', async () => {
    if (await s.run("return !!document.querySelector('[data-testid=nearby]')")) return true;
    await clickText(s, 'FIND DEVICES');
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
