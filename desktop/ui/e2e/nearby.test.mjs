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
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { makeLan, pairFromWindows, startHost, startHub, startInvokeHost, toNearby, until } from './nearby_hosts.mjs';

const binary = process.env.QV_DESKTOP_BIN;
const hubBin = process.env.QV_BLE_HUB_BIN;
const fixtureBin = process.env.QV_FIXTURE_BIN;
const invokeBin = process.env.QV_INVOKE_BIN;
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
  : !invokeBin || !existsSync(invokeBin) ? 'QV_INVOKE_BIN names no qv-invoke'
  : !process.env.DISPLAY ? 'no display (run under Xvfb)'
  : !has('WebKitWebDriver') ? 'WebKitWebDriver is missing (Debian package webkit2gtk-driver)'
  : process.getuid?.() !== 0 ? 'network namespaces need root'
  : !has('ip') ? 'iproute2 (ip) is missing'
  : '';
if (missing) console.log(`# skipped: ${missing}`);

describe('nearby, three hosts', { skip: missing || false }, () => {
  const artifacts = process.env.QV_E2E_ARTIFACTS || path.join(tmpdir(), 'qv-e2e-artifacts');
  let dir, hub, lan, c;
  const hosts = {};
  const runs = {};

  async function start(label, index) {
    runs[label] = (runs[label] ?? 0) + 1;
    hosts[label] = await startHost({ label, index, lan, dir, binary, hubSocket: path.join(dir, 'hub.sock'), fixtureBin });
    return hosts[label];
  }
  // Ends the host's program and keeps what it wrote for a reader of a failure.
  async function stop(label) {
    const h = hosts[label];
    if (!h) return;
    await h.stop();
    writeFileSync(path.join(artifacts, `${label}-${runs[label]}.log`), h.driver.log.text);
    delete hosts[label];
  }

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'qv-e2e-nearby-'));
    mkdirSync(artifacts, { recursive: true });
    lan = makeLan(`qve2e${process.pid}`, 3);
    hub = await startHub(hubBin, path.join(dir, 'hub.sock'));
    // C: on the LAN and the medium with its BLE control running (scanning,
    // showing no beacon), visible to no one.
    c = startInvokeHost({ label: 'C', index: 3, lan, dir, invokeBin, fixtureBin, hubSocket: path.join(dir, 'hub.sock') });
    for (const [cmd, args] of [['new_core'], ['register_nearby_listeners'], ['set_ble_visible', { mode: 'off' }], ['start_ble_control']]) {
      const answer = await c.call(cmd, args);
      assert.ok('ok' in answer, `C ${cmd}: ${JSON.stringify(answer)}`);
    }
  });
  after(async () => {
    for (const label of Object.keys(hosts)) await stop(label);
    await c?.stop();
    hub?.kill();
    lan?.drop();
    if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 20 });
  });

  test('pairing from the windows: A picks B, both show the same six digits, both confirm, and a restart reconnects proven', async () => {
    const a = await start('A', 1);
    const b = await start('B', 2);
    const { digits } = await pairFromWindows(a, b, async (h) => writeFileSync(path.join(artifacts, `pairing-digits-${h.label}.png`), await h.s.screenshot()));
    assert.equal(digits.A, digits.B);
    // C, visible to no one, is not on A's list.
    assert.equal(await a.s.run("return document.querySelectorAll('[data-testid=nearby-row]').length"), 1);
    await until('the Send button on A', async () => a.s.run("return [...document.querySelectorAll('[data-testid=nearby-row] button')].some((e) => e.textContent === 'Send')"));

    // Both restart on their folders; the link is proven again by reconnect
    // authentication, with no digits asked for.
    await stop('A');
    await stop('B');
    const a2 = await start('A', 1);
    const b2 = await start('B', 2);
    await toNearby(a2.s);
    await toNearby(b2.s);
    await until('a reconnect proven across the restart', async () => {
      const logs = [a2.driver.log.text, b2.driver.log.text];
      return logs.some((t) => t.includes('ty=reconnect-confirm')) && logs.some((t) => t.includes('ty=reconnect-proof'));
    });
    for (const h of [a2, b2]) assert.equal(await h.s.run("return document.querySelectorAll('[data-testid=pairing-compare]').length"), 0);
  });
});
