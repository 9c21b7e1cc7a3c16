// What the window suites of the nearby road share: the hosts' LAN of network
// namespaces (testing/netns-lan) with A and B's direct Wi-Fi group, the BLE
// hub, A and B's programs under their drivers (and, for the suites that ask,
// C on qv-invoke and D, a second device of A's account), the large file sent
// from A's window, and the files those suites compare. Each suite file is a
// process of its own with a LAN of its own, so the suites run side by side.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, mkdirSync, mkdtempSync, rmSync, writeFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { acceptIncoming, missingForHosts, historyOf, invoke, makeLan, openInFlight, pairFromWindows, progressOf, provisionHost, record, rowOf, seen, sendFromWindow, sentFromWindow, showing, startHost, startHub, startInvokeHost, toNearby, until } from './nearby_hosts.mjs';

export const binary = process.env.QV_DESKTOP_BIN;
const hubBin = process.env.QV_BLE_HUB_BIN;
const fixtureBin = process.env.QV_FIXTURE_BIN;
const invokeBin = process.env.QV_INVOKE_BIN;
export const missing = missingForHosts([['QV_DESKTOP_BIN', 'program'], ['QV_BLE_HUB_BIN', 'hub'], ['QV_FIXTURE_BIN', 'qv-fixture'], ['QV_INVOKE_BIN', 'qv-invoke']]);

export const BLOCK = 4 * 1024 * 1024;
export const BIG = 1024 * 1024 * 1024;

// `size` random bytes at `file`, written a block at a time.
export function randomFile(file, size) {
  mkdirSync(path.dirname(file), { recursive: true });
  const fd = openSync(file, 'w');
  for (let left = size; left > 0; left -= BLOCK) writeSync(fd, randomBytes(Math.min(BLOCK, left)));
  closeSync(fd);
  return file;
}
export const sha256 = (file) =>
  new Promise((resolve, reject) => {
    const h = createHash('sha256');
    createReadStream(file).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });

// Until the progress screens of `hosts` both read complete: the percentages
// each showed on the way, in order (a finished transfer's screen lists its
// files without a bar).
export async function watchToTheEnd(hosts) {
  const seen = Object.fromEntries(hosts.map((h) => [h.label, []]));
  await until('both progress screens to read TRANSFER COMPLETE', async () => {
    let done = true;
    for (const h of hosts) {
      const p = await progressOf(h.s);
      if (p?.pct !== null && p?.pct !== undefined && (seen[h.label].at(-1) ?? -1) !== p.pct) seen[h.label].push(p.pct);
      if (p?.kicker !== 'TRANSFER COMPLETE') done = false;
      if (/TRANSFER FAILED/.test(p?.kicker ?? '')) throw new Error(`${h.label}: ${p.text}`);
    }
    return done;
  });
  return seen;
}

// The newest record of `h`'s Activity list, opened: its screen's text.
// The record on top of `h`'s Activity, opened, once its page reads `want`:
// a send's record joins the list a moment after its progress page showed how
// it ended.
export async function firstRecord(h, want = /\S/) {
  return until(`${h.label}'s record on top reading ${want}`, async () => {
    await historyOf(h);
    await h.s.run("document.querySelector('[data-testid=history-row]').click()");
    const text = await showing(h, '[data-testid=activity-detail]', /\S/);
    return want.test(text) ? text : undefined;
  });
}


export const onGroup = "the send's data path is on the direct Wi-Fi group";

// A suite's hosts, made before its first test and removed after its last.
// `artifacts` names the suite's folder of pictures and logs under
// QV_E2E_ARTIFACTS; `withC` and `withD` add C (index 3) and D (index 4).
export function nearbyRig({ artifacts = '', withC = false, withD = false } = {}) {
  const root = process.env.QV_E2E_ARTIFACTS || path.join(tmpdir(), 'qv-e2e-artifacts');
  const rig = { hosts: {}, artifacts: path.join(root, artifacts) };
  const runs = {};
  let hub;

  rig.start = async (label, index, wifiMedium) => {
    runs[label] = (runs[label] ?? 0) + 1;
    rig.hosts[label] = await startHost({ label, index, lan: rig.lan, dir: rig.dir, binary, hubSocket: path.join(rig.dir, 'hub.sock'), fixtureBin, wifiMedium });
    return rig.hosts[label];
  };
  // Ends the host's program and keeps what it wrote for a reader of a failure.
  rig.stop = async (label) => {
    const h = rig.hosts[label];
    if (!h) return;
    await h.stop();
    writeFileSync(path.join(rig.artifacts, `${label}-${runs[label]}.log`), h.driver.log.text);
    delete rig.hosts[label];
  };
  // A and B started and paired from their windows.
  rig.pairAB = async () => {
    const a = await rig.start('A', 1);
    const b = await rig.start('B', 2);
    rig.ids = await pairFromWindows(a, b);
  };

  before(async () => {
    rig.dir = mkdtempSync(path.join(tmpdir(), 'qv-e2e-nearby-'));
    mkdirSync(rig.artifacts, { recursive: true });
    rig.lan = makeLan(`qve2e${process.pid}`, 4);
    // A and B's direct Wi-Fi group, for the programs started on the simulated platform.
    rig.lan.group(1, 2);
    if (withD) {
      // D: a second device of A's account, joined before either program runs.
      provisionHost({ label: 'A', dir: rig.dir, fixtureBin });
      provisionHost({ label: 'D', dir: rig.dir, fixtureBin, joinFrom: 'A' });
    }
    hub = await startHub(hubBin, path.join(rig.dir, 'hub.sock'));
    if (withC) {
      // C: on the LAN and the medium with its BLE control running (scanning,
      // showing no beacon), visible to no one.
      rig.c = startInvokeHost({ label: 'C', index: 3, lan: rig.lan, dir: rig.dir, invokeBin, fixtureBin, hubSocket: path.join(rig.dir, 'hub.sock') });
      for (const [cmd, args] of [['new_core'], ['register_nearby_listeners'], ['set_ble_visible', { mode: 'off' }], ['start_ble_control']]) {
        const answer = await rig.c.call(cmd, args);
        assert.ok('ok' in answer, `C ${cmd}: ${JSON.stringify(answer)}`);
      }
    }
  });
  after(async () => {
    for (const label of Object.keys(rig.hosts)) await rig.stop(label);
    await rig.c?.stop();
    if (rig.c) writeFileSync(path.join(rig.artifacts, 'C.log'), rig.c.log.text);
    hub?.kill();
    rig.lan?.drop();
    if (rig.dir) rmSync(rig.dir, { recursive: true, force: true, maxRetries: 20 });
  });

  // One large file from A's window, accepted on B's page, both pages on its
  // progress screen, the events both pages get kept. Answers the file.
  rig.sendLarge = async (name) => {
    const a = rig.hosts.A;
    const b = rig.hosts.B;
    // What an earlier case left (its file, a partial) would rename this one.
    await rig.cleanDownloads();
    for (const h of [a, b]) await record(h, ['onProgress', 'onIncomingProgress', 'onTransferBlocked', 'onTransferResumed', 'onPathDropped', 'onPathRestored', 'onTransferCancelled', 'onIncomingNearbySession']);
    const file = randomFile(path.join(rig.dir, name, 'large.bin'), BIG);
    await sendFromWindow(a, rig.ids.bId, [file]);
    await acceptIncoming(b);
    await sentFromWindow(a);
    await openInFlight(b);
    return file;
  };
  // B's last committed offset of the file so far (from the events its page got).
  rig.committedOnB = async () => Math.max(0, ...(await seen(rig.hosts.B)).filter(([n]) => n === 'onIncomingProgress').map(([, p]) => p.committed_offset));
  rig.cleanDownloads = async () => {
    const downloads = await invoke(rig.hosts.B.s, 'get_download_dir');
    rmSync(downloads, { recursive: true, force: true });
    mkdirSync(downloads);
    return downloads;
  };

  // A and B again, on the simulated direct Wi-Fi platform over their group
  // veth (`wifi`) or on none; each lists the other as paired once more.
  rig.restartPair = async (wifi) => {
    await rig.stop('A');
    await rig.stop('B');
    const medium = wifi ? path.join(rig.dir, 'wifi-medium') : undefined;
    const a = await rig.start('A', 1, medium);
    const b = await rig.start('B', 2, medium);
    await toNearby(a.s);
    await toNearby(b.s);
    await rowOf(a, rig.ids.bId, 'A lists B as paired again', (r) => r.paired);
    await rowOf(b, rig.ids.aId, 'B lists A as paired again', (r) => r.paired);
  };

  return rig;
}
