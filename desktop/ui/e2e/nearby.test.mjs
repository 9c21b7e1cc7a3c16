// Three hosts on one machine (label gui): A and B run the real program in
// network namespaces of their own, each a device of an account of its own
// (qv-fixture), each under a WebDriver of its own on the one Xvfb display;
// the third namespace is C's, the quick-share stranger (testing/qv-invoke).
// The LAN is testing/netns-lan's bridge, the BLE medium is shared through
// qv-ble-hub's Unix socket. The tests act only where a person would: on the
// pages, and on the other programs' commands where no page exists. Screenshots
// of what both pages showed are kept in QV_E2E_ARTIFACTS.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { newSession, startDriverInNamespace } from './webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const lan = path.resolve(here, '../../../testing/netns-lan');
const binary = process.env.QV_DESKTOP_BIN;
const hubBin = process.env.QV_BLE_HUB_BIN;
const fixtureBin = process.env.QV_FIXTURE_BIN;
const has = (program) => {
  try {
    execFileSync('which', [program], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
const missing =
  !binary || !existsSync(binary) ? 'QV_DESKTOP_BIN names no program'
  : !hubBin || !existsSync(hubBin) ? 'QV_BLE_HUB_BIN names no hub'
  : !fixtureBin || !existsSync(fixtureBin) ? 'QV_FIXTURE_BIN names no qv-fixture'
  : !process.env.DISPLAY ? 'no display (run under Xvfb)'
  : !has('WebKitWebDriver') ? 'WebKitWebDriver is missing (Debian package webkit2gtk-driver)'
  : process.getuid?.() !== 0 ? 'network namespaces need root'
  : !has('ip') ? 'iproute2 (ip) is missing'
  : '';
if (missing) console.log(`# skipped: ${missing}`);

// Far above any step on a loaded machine: reaching one is a failure, never a bound.
const WAIT_MS = 90_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`never: ${what}`);
    await sleep(200);
  }
}

describe('nearby, three hosts', { skip: missing || false }, () => {
  const name = `qve2e${process.pid}`;
  const artifacts = process.env.QV_E2E_ARTIFACTS || path.join(tmpdir(), 'qv-e2e-artifacts');
  let dir, hub, made = false;
  const hosts = {};
  const runs = {};

  // Host `label` in namespace h`index`: its own data, runtime and cache
  // folders, its driver, and the log of what the program writes.
  async function startHost(label, index) {
    const root = path.join(dir, label);
    const env = { ...process.env, QV_BLE_HUB: path.join(dir, 'hub.sock'), QV_LOG: 'qv=info,qv::transport::ble=debug' };
    for (const [key, sub] of [['QV_DATA_HOME', 'data'], ['HOME', 'home'], ['XDG_RUNTIME_DIR', 'runtime'], ['XDG_CACHE_HOME', 'cache'], ['XDG_CONFIG_HOME', 'config'], ['XDG_DATA_HOME', 'xdg-data']]) {
      env[key] = path.join(root, sub);
      mkdirSync(env[key], { recursive: true });
    }
    chmodSync(env.XDG_RUNTIME_DIR, 0o700);
    // A device of an account of its own, made once: the program starts its
    // receiver, discovery and BLE control only with an account.
    const folder = path.join(env.QV_DATA_HOME, 'com.quorvane.app');
    if (!existsSync(folder)) execFileSync(fixtureBin, ['provision', folder, `Host ${label}`]);
    env.QV_AUTOMATION_ANSWERS = path.join(root, 'answers.json');
    writeFileSync(env.QV_AUTOMATION_ANSWERS, '{}');
    const driver = await startDriverInNamespace(`${name}-h${index}`, path.join(dir, `${label}.driver.sock`), env);
    const s = await newSession(driver.base, binary, ['--automation']);
    runs[label] = (runs[label] ?? 0) + 1;
    hosts[label] = { driver, s, root, run: runs[label] };
    return hosts[label];
  }
  async function stopHost(label) {
    const h = hosts[label];
    if (!h) return;
    await h.s.close();
    h.driver.stop();
    writeFileSync(path.join(artifacts, `${label}-${h.run}.log`), h.driver.log.text);
    delete hosts[label];
  }
  const clickText = (s, text) =>
    s.run(`const b = [...document.querySelectorAll('button, label')].find((e) => e.textContent.trim().startsWith(arguments[0])); if (!b) return false; b.click(); return true;`, [text]);
  const invoke = (s, cmd, args = {}) =>
    s.runAsync(`const done = arguments[arguments.length - 1]; window.__QV__.invoke(arguments[0], arguments[1]).then(done, (e) => done({ failed: String(e?.message ?? e) }));`, [cmd, args]);
  // The welcome, then Home as a guest, then the Nearby screen.
  async function toNearby(s) {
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

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'qv-e2e-nearby-'));
    mkdirSync(artifacts, { recursive: true });
    execFileSync(lan, ['down', name]);
    execFileSync(lan, ['up', name, '3']);
    made = true;
    hub = spawn(hubBin, [path.join(dir, 'hub.sock')], { stdio: 'ignore' });
    await until('the hub', async () => existsSync(path.join(dir, 'hub.sock')));
  });
  after(async () => {
    for (const label of Object.keys(hosts)) await stopHost(label);
    hub?.kill();
    if (made) execFileSync(lan, ['down', name]);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('pairing from the windows: A picks B, both show the same six digits, both confirm, and a restart reconnects proven', async () => {
    const a = await startHost('A', 1);
    const b = await startHost('B', 2);
    await toNearby(a.s);
    await toNearby(b.s);
    // B turns on Visible; A lists B, heard over the LAN and the medium.
    assert.ok(await clickText(b.s, 'Visible to people nearby'));
    await b.s.waitText('[data-testid=nearby] .qv-kicker', /^Visible$/, 600);
    await until('A lists B', async () => (await a.s.run("return document.querySelectorAll('[data-testid=nearby-row]').length")) === 1);
    const bId = await invoke(b.s, 'get_nearby_device_id');
    let listed;
    const row = await until('B on the LAN and the BLE medium', async () => {
      listed = await invoke(a.s, 'list_unified_devices');
      const r = Array.isArray(listed) ? listed.find((d) => d.device_id === bId) : undefined;
      return r && r.on_lan && r.on_ble ? r : undefined;
    }).catch((e) => assert.fail(`${e.message}: A lists ${JSON.stringify(listed)}`));
    assert.equal(row.paired, false);
    assert.ok(await a.s.run("const b = [...document.querySelectorAll('[data-testid=nearby-row] button')].find((e) => e.textContent.startsWith('Pair with')); if (b) b.click(); return !!b;"));
    // Both pages show the same six digits.
    const digits = {};
    for (const [label, h] of [['A', a], ['B', b]]) {
      digits[label] = await h.s.waitText('[data-testid=pairing-compare] .qv-sas', /^\d{3} \d{3}$/, 600);
      writeFileSync(path.join(artifacts, `pairing-digits-${label}.png`), await h.s.screenshot());
    }
    assert.equal(digits.A, digits.B);
    for (const h of [b, a]) {
      await until('the confirm button', () => clickText(h.s, 'The digits match — pair'));
    }
    // Each lists the other as paired (its row offers Send).
    for (const [h, other] of [[a, bId], [b, await invoke(a.s, 'get_nearby_device_id')]]) {
      await until('listed as paired', async () => {
        const listed = await invoke(h.s, 'list_unified_devices');
        return Array.isArray(listed) && listed.some((d) => d.device_id === other && d.paired);
      });
    }
    await until('the Send button on A', async () => a.s.run("return [...document.querySelectorAll('[data-testid=nearby-row] button')].some((e) => e.textContent === 'Send')"));

    // Both restart on their folders; the link is proven again by reconnect
    // authentication, with no digits asked for.
    await stopHost('A');
    await stopHost('B');
    const a2 = await startHost('A', 1);
    const b2 = await startHost('B', 2);
    await toNearby(a2.s);
    await toNearby(b2.s);
    await until('a reconnect proven across the restart', async () => {
      const logs = [a2.driver.log.text, b2.driver.log.text];
      return logs.some((t) => t.includes('ty=reconnect-confirm')) && logs.some((t) => t.includes('ty=reconnect-proof'));
    });
    for (const h of [a2, b2]) assert.equal(await h.s.run("return document.querySelectorAll('[data-testid=pairing-compare]').length"), 0);
  });
});
