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
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { createReadStream, readFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { childrenOf } from './webdriver.mjs';
import { acceptIncoming, clickText, textOf, toTab, sentFromWindow, provisionHost, historyOf, record, rowOf, seen, sendFromWindow, showing, invoke, makeLan, openInFlight, pairFromWindows, progressOf, startHost, startHub, sleep, startInvokeHost, toNearby, until, missingForHosts, WAIT_MS } from './nearby_hosts.mjs';

const binary = process.env.QV_DESKTOP_BIN;
const hubBin = process.env.QV_BLE_HUB_BIN;
const fixtureBin = process.env.QV_FIXTURE_BIN;
const invokeBin = process.env.QV_INVOKE_BIN;
const missing = missingForHosts([['QV_DESKTOP_BIN', 'program'], ['QV_BLE_HUB_BIN', 'hub'], ['QV_FIXTURE_BIN', 'qv-fixture'], ['QV_INVOKE_BIN', 'qv-invoke']]);
if (missing) console.log(`# skipped: ${missing}`);

const BLOCK = 4 * 1024 * 1024;
const BIG = 1024 * 1024 * 1024;

// `size` random bytes at `file`, written a block at a time.
function randomFile(file, size) {
  mkdirSync(path.dirname(file), { recursive: true });
  const fd = openSync(file, 'w');
  for (let left = size; left > 0; left -= BLOCK) writeSync(fd, randomBytes(Math.min(BLOCK, left)));
  closeSync(fd);
  return file;
}
const sha256 = (file) =>
  new Promise((resolve, reject) => {
    const h = createHash('sha256');
    createReadStream(file).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });

// The sample folder: each file with the name the receiving sink gives it.
function sampleFolder(root) {
  return [
    { rel: 'one-byte.bin', size: 1, lands: 'one-byte.bin' },
    { rel: 'one-block.bin', size: BLOCK, lands: 'one-block.bin' },
    { rel: 'block-plus-one.bin', size: BLOCK + 1, lands: 'block-plus-one.bin' },
    { rel: 'large.bin', size: BIG, lands: 'large.bin' },
    { rel: 'notes for Zoë – été.txt', size: 1000, lands: 'notes for Zoë – été.txt' },
    { rel: 'x/same.txt', size: 10, lands: 'same.txt' },
    { rel: 'y/same.txt', size: 20, lands: 'same (2).txt' },
  ].map((f) => ({ ...f, path: randomFile(path.join(root, f.rel), f.size) }));
}

// Until the progress screens of `hosts` both read complete: the percentages
// each showed on the way, in order (a finished transfer's screen lists its
// files without a bar).
async function watchToTheEnd(hosts) {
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
async function firstRecord(h, want = /\S/) {
  return until(`${h.label}'s record on top reading ${want}`, async () => {
    await historyOf(h);
    await h.s.run("document.querySelector('[data-testid=history-row]').click()");
    const text = await showing(h, '[data-testid=activity-detail]', /\S/);
    return want.test(text) ? text : undefined;
  });
}

describe('nearby, three hosts', { skip: missing || false }, () => {
  const artifacts = process.env.QV_E2E_ARTIFACTS || path.join(tmpdir(), 'qv-e2e-artifacts');
  let dir, hub, lan, c;
  const hosts = {};
  const runs = {};
  let ids;

  async function start(label, index, wifiMedium) {
    runs[label] = (runs[label] ?? 0) + 1;
    hosts[label] = await startHost({ label, index, lan, dir, binary, hubSocket: path.join(dir, 'hub.sock'), fixtureBin, wifiMedium });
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
    lan = makeLan(`qve2e${process.pid}`, 4);
    // A and B's direct Wi-Fi group, for the programs started on the simulated platform.
    lan.group(1, 2);
    // D: a second device of A's account, joined before either program runs.
    provisionHost({ label: 'A', dir, fixtureBin });
    provisionHost({ label: 'D', dir, fixtureBin, joinFrom: 'A' });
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
    if (c) writeFileSync(path.join(artifacts, 'C.log'), c.log.text);
    hub?.kill();
    lan?.drop();
    if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 20 });
  });

  test('pairing from the windows: A picks B, both show the same six digits, both confirm, and a restart reconnects proven', async () => {
    const a = await start('A', 1);
    const b = await start('B', 2);
    const paired = await pairFromWindows(a, b, async (h) => writeFileSync(path.join(artifacts, `pairing-digits-${h.label}.png`), await h.s.screenshot()));
    ids = paired;
    assert.equal(paired.digits.A, paired.digits.B);
    for (const label of ['A', 'B']) {
      const png = readFileSync(path.join(artifacts, `pairing-digits-${label}.png`));
      assert.equal(png.subarray(1, 4).toString(), 'PNG', `${label}'s page with the digits is kept as a picture`);
    }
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

  test('sending from the window: a folder reaches B after one card, progress rises to the total on both pages, the bytes land under the sink names, one Activity row each', async () => {
    const a = hosts.A;
    const b = hosts.B;
    const files = sampleFolder(path.join(dir, 'send-folder'));
    await sendFromWindow(a, ids.bId, files.map((f) => f.path));
    const card = await acceptIncoming(b);
    await sentFromWindow(a);
    // The first send after both restarted rides the proven pairing: no page asks for digits again.
    for (const h of [a, b]) assert.equal(await h.s.run("return document.querySelectorAll('[data-testid=pairing-compare]').length"), 0, `${h.label} asks for no digits`);
    assert.match(card, /^NOT ON YOUR ACCOUNTIncoming transfer from a nearby devicehost-a wants to send you files7 files · /);
    await openInFlight(b);
    const seen = await watchToTheEnd([a, b]);
    for (const [label, pcts] of Object.entries(seen)) {
      assert.deepEqual(pcts, [...pcts].sort((x, y) => x - y), `${label}'s progress never falls: ${pcts}`);
      assert.ok(pcts.length > 2, `${label} showed progress on the way: ${pcts}`);
    }
    const downloads = await invoke(b.s, 'get_download_dir');
    assert.deepEqual(readdirSync(downloads).sort(), files.map((f) => f.lands).sort());
    for (const f of files) assert.equal(await sha256(path.join(downloads, f.lands)), await sha256(f.path), f.rel);
    // No second card came.
    assert.equal(await b.s.run("return document.querySelectorAll('[data-testid=nearby-incoming]').length"), 0);
    const rows = { A: await historyOf(a), B: await historyOf(b) };
    assert.equal(rows.A.length, 1, JSON.stringify(rows));
    assert.match(rows.A[0], /^✓To host-bDelivered7 files/);
    assert.equal(rows.B.length, 1, JSON.stringify(rows));
    assert.match(rows.B[0], /^✓From host-aReceived7 files/);
    // Each record reads as delivered, under the peer's name.
    for (const [h, peer] of [[a, 'host-b'], [b, 'host-a']]) assert.match(await firstRecord(h), new RegExp(`(SENT|RECEIVED)[^]*${peer}[^]*Delivered`));
    // Still paired on both sides after the send.
    await rowOf(a, ids.bId, 'A still lists B as paired', (r) => r.paired);
    await rowOf(b, ids.aId, 'B still lists A as paired', (r) => r.paired);
    rmSync(downloads, { recursive: true, force: true });
    mkdirSync(downloads);
  });

  // What a new user meets on a first afternoon, each step kept as pictures of
  // both pages (first-hour-*.png): a received file names its folder, and a
  // newly chosen download folder takes the very next file.
  test("a new user's afternoon: a received file's record names its folder; a folder chosen in Settings takes the next file", async (t) => {
    const a = hosts.A;
    const shots = async (step) => {
      t.diagnostic(`pictures of ${step}`);
      for (const h of [a, hosts.B]) {
        const file = path.join(artifacts, `first-hour-${step}-${h.label}.png`);
        try {
          writeFileSync(file, await h.s.screenshot(5_000));
        } catch (e) {
          // The driver's picture of a window can stall, and one not there in 5 s
          // was not there in 30 either: the display's picture stands in.
          t.diagnostic(`${h.label}'s window picture failed (${e.message}); the display's is kept instead`);
          execFileSync('import', ['-window', 'root', file]);
        }
      }
    };
    const small = (name, size = 1000) => randomFile(path.join(dir, 'first-hour', name), size);
    const literally = (text) => new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
    // The record on top of `h`'s Activity, opened, once the page reads `want`.
    const topRecord = (h, want) => {
      let text = '';
      return until(`${h.label}'s top record reading ${want}`, async () => {
        await historyOf(h);
        await h.s.run("document.querySelector('[data-testid=history-row]')?.click()");
        text = await textOf(h.s, '#root');
        return want.test(text) ? text : undefined;
      }).catch((e) => {
        throw new Error(`${e.message}; the record reads: ${text}`);
      });
    };
    const chooseDownloads = async (b, folder) => {
      b.answer({ open: [folder] });
      await toTab(b.s, 'Settings');
      await until('Settings › Local storage › Choose folder', async () => {
        if (await b.s.run("return !!document.querySelector('[data-testid=storage]')")) return clickText(b.s, 'Choose folder');
        await b.s.run("const r = [...document.querySelectorAll('button, a, .qv-row')].find((e) => e.textContent.trim().startsWith('Local storage')); r?.click();");
        return false;
      });
      await until(`B's downloads in ${folder}`, async () => (await invoke(b.s, 'get_download_dir')) === folder);
    };

    // Received: B's record of it says where the file is.
    const downloads = await cleanDownloads();
    await sendFromWindow(a, ids.bId, [small('first.txt')]);
    await acceptIncoming(hosts.B);
    await sentFromWindow(a);
    await topRecord(hosts.B, literally(`Saved in ${downloads}`));
    await shots('received');

    // A folder chosen in Settings takes the next file, with no restart.
    const chosen = path.join(dir, 'first-hour', 'chosen');
    mkdirSync(chosen, { recursive: true });
    await chooseDownloads(hosts.B, chosen);
    await sendFromWindow(a, ids.bId, [small('second.txt')]);
    await acceptIncoming(hosts.B);
    await until('second.txt in the chosen folder', async () => readdirSync(chosen).includes('second.txt'));
    await shots('new-folder');

    await invoke(hosts.B.s, 'reset_download_dir');
    await cleanDownloads();
  });

  // One large file from A's window, accepted on B's page, both pages on its
  // progress screen, the events both pages get kept. Answers the file.
  async function sendLarge(name) {
    const a = hosts.A;
    const b = hosts.B;
    // What an earlier case left (its file, a partial) would rename this one.
    await cleanDownloads();
    for (const h of [a, b]) await record(h, ['onProgress', 'onIncomingProgress', 'onTransferBlocked', 'onTransferResumed', 'onPathDropped', 'onPathRestored', 'onTransferCancelled', 'onIncomingNearbySession']);
    const file = randomFile(path.join(dir, name, 'large.bin'), BIG);
    await sendFromWindow(a, ids.bId, [file]);
    await acceptIncoming(b);
    await sentFromWindow(a);
    await openInFlight(b);
    return file;
  }
  // B's last committed offset of the file so far (from the events its page got).
  const committedOnB = async () => Math.max(0, ...(await seen(hosts.B)).filter(([n]) => n === 'onIncomingProgress').map(([, p]) => p.committed_offset));
  async function cleanDownloads() {
    const downloads = await invoke(hosts.B.s, 'get_download_dir');
    rmSync(downloads, { recursive: true, force: true });
    mkdirSync(downloads);
    return downloads;
  }

  // A and B again, on the simulated direct Wi-Fi platform over their group
  // veth (`wifi`) or on none; each lists the other as paired once more.
  async function restartPair(wifi) {
    await stop('A');
    await stop('B');
    const medium = wifi ? path.join(dir, 'wifi-medium') : undefined;
    const a = await start('A', 1, medium);
    const b = await start('B', 2, medium);
    await toNearby(a.s);
    await toNearby(b.s);
    await rowOf(a, ids.bId, 'A lists B as paired again', (r) => r.paired);
    await rowOf(b, ids.aId, 'B lists A as paired again', (r) => r.paired);
  }
  const onGroup = "the send's data path is on the direct Wi-Fi group";

  // The A–B LAN cut during the large file. Without a direct Wi-Fi platform
  // the send waits at its committed block until the LAN returns; with the
  // simulated one on both programs it forms a group and goes on over it.
  const cuts = [
    // Shorter than any stall bound: the connection outlives the cut.
    { name: "A's cable out for a few seconds", port: 1, until: async () => sleep(5_000) },
    // Until the sender's page shows the send blocked: its hold re-dials once the cable is back.
    { name: "B's cable out until A's page shows the send blocked", port: 2, until: () => showing(hosts.A, '[data-testid=progress] .qv-banner', /Paused|Connection issue/) },
    // Past the stall bound and the receiver's silence on the committed-offset
    // question that follows it: with the control line gone too the send fails
    // with the connection lost, and Retry on A's page goes on from what B kept.
    { name: "B's cable out until A's send fails, then Retry on A's page", port: 2, retry: 'page', until: () => showing(hosts.A, '[data-testid=progress] .qv-kicker', /^TRANSFER FAILED/, 4 * WAIT_MS) },
    // The same failure, retried later from the send's record in A's Activity.
    { name: "B's cable out until A's send fails, then Retry from A's Activity", port: 2, retry: 'activity', until: () => showing(hosts.A, '[data-testid=progress] .qv-kicker', /^TRANSFER FAILED/, 4 * WAIT_MS) },
    // Past the stall bound, until the data has moved onto the group and B
    // has committed blocks over it, the cable still out.
    {
      name: "B's cable out with both programs on the simulated direct Wi-Fi platform",
      port: 2,
      wifi: true,
      until: async () => {
        await until("A's data path on the direct Wi-Fi group", async () => hosts.A.driver.log.text.includes(onGroup), 4 * WAIT_MS);
        const at = await committedOnB();
        await until('B committing blocks that came over the group', async () => (await committedOnB()) >= at + 4 * BLOCK);
      },
    },
  ];
  for (const cut of cuts) {
    const goesOn = cut.retry ? 'the retried session goes on from what B kept, one card per session' : 'the same session goes on, no second card';
    test(`the LAN cut mid-file (${cut.name}): ${goesOn}, under one block re-sent, the file byte-identical`, async (t) => {
      if (cut.wifi) await restartPair(true);
      t.after(() => (cut.wifi ? restartPair(false) : undefined));
      const logFrom = hosts.A.driver.log.text.length;
      const file = await sendLarge(`cut-${cut.port}${cut.wifi ? '-wifi' : ''}`);
      await until('a quarter of the file committed on B', async () => (await committedOnB()) >= BIG / 4);
      lan.cut(cut.port);
      const cutAt = Date.now();
      // What B had committed once the cut took hold (its cable is out: nothing
      // more lands until the send resumes).
      let atCut;
      try {
        if (cut.wifi) {
          await sleep(5_000);
          atCut = await committedOnB();
        }
        await cut.until();
        t.diagnostic(`${Math.round((Date.now() - cutAt) / 1000)} s after the cut A's page read: ${await textOf(hosts.A.s, '[data-testid=progress]')}`);
        // Retry is pressed while the cable is still out: once A hears B on
        // the LAN again it resumes the kept send on its own, and a Retry after
        // that finds nothing kept.
        if (cut.retry) {
          // From Activity the progress screen is gone: only the record's Retry is on the page.
          if (cut.retry === 'activity') assert.match(await firstRecord(hosts.A, /Failed/), /SENT[^]*host-b[^]*Failed[^]*Retry[^]*Send files to host-b/);
          const retryOn = cut.retry === 'activity' ? '[data-testid=activity-detail] [data-testid=retry]' : '[data-testid=retry]';
          await until('Retry on A', () => hosts.A.s.run(`const b = document.querySelector('${retryOn}'); if (b) b.click(); return !!b;`));
        }
      } finally {
        lan.mend(cut.port);
      }
      // Over the group the send resumed long before the cable came back.
      const before = cut.wifi ? atCut : await committedOnB();
      const firstSession = (await seen(hosts.B)).find(([n]) => n === 'onIncomingProgress')?.[1]?.sessionId;
      if (cut.retry) {
        // The retry is a session of its own: B's page asks again.
        await acceptIncoming(hosts.B);
        await openInFlight(hosts.B);
      }
      if (cut.retry) {
        // The session that goes on is the Retry's, or the kept send's own
        // resume when A heard B's Bluetooth beacon before the click (a
        // paired device's sighting resumes its parked send, and the Retry
        // then finds nothing kept): A's Activity tells either way.
        await watchToTheEnd([hosts.B]);
        await until("A's Activity reads the send delivered", async () => /SENT[^]*host-b[^]*Delivered/.test(await firstRecord(hosts.A)));
        t.diagnostic(`the session that went on: ${hosts.A.driver.log.text.slice(logFrom).includes('resuming its parked send') ? "the kept send's own resume" : "the Retry's"}`);
      } else {
        await watchToTheEnd([hosts.A, hosts.B]);
      }
      const onA = await seen(hosts.A);
      const onB = await seen(hosts.B);
      // Where the sender went on against what B had committed when the cable
      // came back: the offsets A's page was told, or for the retry B's first
      // committed offset of the new session.
      const resumedAt = cut.retry
        ? onB.filter(([n, p]) => n === 'onIncomingProgress' && p.sessionId !== firstSession).slice(0, 1).map(([, p]) => p.committed_offset)
        : onA.filter(([n]) => n === 'onTransferResumed' || n === 'onPathRestored').map(([n, p]) => (n === 'onTransferResumed' ? p.offset : p.resumed_at_offset))
            // Over the group, the first resume is the cut's; a later one is the move back to the LAN.
            .slice(0, cut.wifi ? 1 : undefined);
      t.diagnostic(`B had ${before} bytes committed when the cable came back; the sender went on at ${JSON.stringify(resumedAt)}; A's page showed: ${JSON.stringify(onA.filter(([n]) => n !== 'onProgress').map(([n, p]) => [n, p.reason ?? p.offset ?? p.resumed_at_offset ?? '']))}`);
      if (cut.retry) assert.equal(resumedAt.length, 1, "B reported the retried session's progress");
      // (B's first report of the retried session may come a few blocks on: only
      // that nothing B kept was sent again is asked of it.)
      for (const r of resumedAt) assert.ok((cut.retry || r <= before + BLOCK) && before - r < BLOCK, `resumed at ${r}, B had ${before} committed`);
      assert.equal(onB.filter(([n]) => n === 'onIncomingNearbySession').length, cut.retry ? 2 : 1, 'one incoming card on B per session');
      // Only the group run moved the data onto a group.
      assert.equal(hosts.A.driver.log.text.includes(onGroup), !!cut.wifi, "A's log on the group path");
      assert.equal(await hosts.B.s.run("return document.querySelectorAll('[data-testid=nearby-incoming]').length"), 0);
      const downloads = await invoke(hosts.B.s, 'get_download_dir');
      assert.equal(await sha256(path.join(downloads, 'large.bin')), await sha256(file));
      await cleanDownloads();
    });
  }

  test("pause and resume on A's page show on B's", async () => {
    const a = hosts.A;
    const b = hosts.B;
    await sendLarge('pause');
    await until('some of the file committed on B', async () => (await committedOnB()) > 0);
    await until('the pause button', () => a.s.run("const b = document.querySelector('[data-testid=pause]'); if (b) b.click(); return !!b;"));
    await showing(a, '[data-testid=paused-banner]', /^PAUSED BY YOU$/);
    await showing(b, '[data-testid=progress] .qv-banner', /^Paused — waiting for host-a\./);
    await a.s.click('[data-testid=resume]');
    await until('the banner to go on A', async () => !(await a.s.run("return !!document.querySelector('[data-testid=paused-banner]')")));
    await until('the banner to go on B', async () => !(await b.s.run("return !!document.querySelector('[data-testid=progress] .qv-banner')")));
    const resumedFrom = await committedOnB();
    await until('the file moving again on B', async () => (await committedOnB()) > resumedFrom);
    await watchToTheEnd([a, b]);
  });

  test("a cancel on A's page leaves nothing under a final name on B and one cancelled row on each side", async () => {
    const a = hosts.A;
    const b = hosts.B;
    const historyBefore = { A: (await historyOf(a)).length, B: (await historyOf(b)).length };
    await sendLarge('cancel');
    await until('some of the file committed on B', async () => (await committedOnB()) > 0);
    a.answer({ message: true });
    await a.s.run("[...document.querySelectorAll('[data-testid=progress] button')].find((e) => e.textContent === 'Cancel transfer').click()");
    await showing(a, '[data-testid=progress] .qv-title', /^You cancelled this transfer\.$/);
    await showing(b, '[data-testid=progress] .qv-title', /^host-a cancelled the transfer\.$/);
    const downloads = await invoke(b.s, 'get_download_dir');
    assert.deepEqual(readdirSync(downloads).filter((n) => n === 'large.bin'), []);
    for (const [h, peer] of [[a, 'To host-b'], [b, 'From host-a']]) {
      // The page shows the cancel from its running row before the history has the record.
      let rows = [];
      await until(`${h.label}'s cancelled record`, async () => (rows = await historyOf(h)).length > historyBefore[h.label]).catch(() => {});
      assert.equal(rows.length, historyBefore[h.label] + 1, `${h.label}: ${JSON.stringify(rows)}`);
      await h.s.run("document.querySelector('[data-testid=history-row]').click()");
      await showing(h, '#root', /cancelled this transfer/);
      // Activity's row: the cancel's mark, the peer, its words.
      assert.match(rows[0], new RegExp(`^–${peer}Cancelled`));
    }
    await cleanDownloads();
  });

  // B's program killed mid-file takes its control line and its BLE link with
  // it, so A's send cannot hold at the committed block (its paused notice
  // reaches no one): it fails with the connection lost and is kept. Once A
  // hears B's program again it resumes the kept send on its own, with no
  // Retry on A's page; B's user is asked again (a paired device, not one of
  // this account). A restarted program keeps no partial file of the one
  // before it (the partial files lived in that process's scratch folder), so
  // the resumed session starts the file over. A's progress screen stays on
  // the failed send (the resumed session is not one its page opened); the
  // resumed send lands in A's Activity.
  test("kill -9 of B mid-file: A's page shows the send failed with the connection lost; once B's program is back A resumes the send without a Retry, B accepts again and the file completes byte-identical", async (t) => {
    const a = hosts.A;
    const recordsBefore = (await historyOf(a)).length;
    const file = await sendLarge('kill');
    await until('a quarter of the file committed on B', async () => (await committedOnB()) >= BIG / 4);
    const program = childrenOf(hosts.B.driver.proc.pid).find((pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('quorvane'));
    assert.ok(program, "B's program among its driver's children");
    const committed = await committedOnB();
    process.kill(program, 'SIGKILL');
    await showing(a, '[data-testid=progress]', /^TRANSFER FAILED · TO HOST-BNot sentConnection lost\./);
    await stop('B');
    const b = await start('B', 2);
    await toNearby(b.s);
    await record(b, ['onIncomingProgress', 'onIncomingNearbySession', 'onIncomingFileCompleted']);
    // Nothing is clicked on A: hearing B again resumes the kept send.
    await acceptIncoming(b);
    await until('the file saved on B', async () => (await seen(b)).some(([n]) => n === 'onIncomingFileCompleted'));
    const first = (await seen(b)).find(([n]) => n === 'onIncomingProgress')?.[1]?.committed_offset;
    t.diagnostic(`B had ${committed} bytes committed just before the kill; the resumed session first reported ${first}`);
    const downloads = await invoke(b.s, 'get_download_dir');
    assert.deepEqual(readdirSync(downloads).filter((n) => n.startsWith('large')), ['large.bin']);
    assert.equal(await sha256(path.join(downloads, 'large.bin')), await sha256(file));
    // A's Activity: the failed send and the resumed one, delivered.
    let rows = [];
    await until("A's Activity lists the resumed send", async () => (rows = await historyOf(a)).length >= recordsBefore + 2);
    assert.equal(rows.length, recordsBefore + 2, JSON.stringify(rows));
    assert.match(await firstRecord(a), /SENT[^]*host-b[^]*Delivered/);
  });

  test("a device of A's own account receives from A's window without a card; C, of another account and not paired, is refused", async () => {
    const a = hosts.A;
    const d = await start('D', 4);
    await toNearby(d.s);
    await record(d, ['onIncomingNearbySession', 'onIncomingSession']);
    const dId = await invoke(d.s, 'get_device_id');
    const file = randomFile(path.join(dir, 'own', 'for-my-other-computer.bin'), BLOCK + 1);
    await sendFromWindow(a, dId, [file]);
    await sentFromWindow(a);
    await until("A's page reads TRANSFER COMPLETE", async () => (await progressOf(a.s))?.kicker === 'TRANSFER COMPLETE');
    const downloads = await invoke(d.s, 'get_download_dir');
    assert.equal(await sha256(path.join(downloads, 'for-my-other-computer.bin')), await sha256(file));
    assert.equal((await seen(d)).filter(([n]) => n === 'onIncomingNearbySession').length, 0, 'no card on D');
    assert.equal(await d.s.run("return document.querySelectorAll('[data-testid=nearby-incoming]').length"), 0);
    await stop('D');

    // C asks to send to A by A's nearby id: refused, and A's page raises nothing.
    await record(a, ['onIncomingNearbySession']);
    const meta = await c.call('read_file_meta', { localPath: file, blockSize: 0 });
    const refused = await c.call('create_nearby_send_session', { nearbyDeviceId: ids.aId, files: [meta.ok] });
    // Neither paired nor of one account: no route to A at all, the device is unknown to C.
    assert.equal(refused.err?.code, 'UnknownDevice', `C's send was refused: ${JSON.stringify(refused)}`);
    assert.equal((await seen(a)).length, 0);
  });

  const typeCode = (a, code) =>
    a.s.run("const i = document.querySelector('[data-testid=quick-share-receive] input'); i.value = arguments[0]; i.dispatchEvent(new Event('input', { bubbles: true }));", [code]);
  // A's Home, Quick share, "Type a code to receive".
  async function toCodeEntry(a) {
    await toTab(a.s, 'Home');
    await until('the code entry', async () => {
      if (await a.s.run("return !!document.querySelector('[data-testid=quick-share-receive]')")) return true;
      if (await a.s.run("return !!document.querySelector('[data-testid=quick-share]')")) await clickText(a.s, 'Type a code to receive');
      else await clickText(a.s, 'QUICK SHARE');
      return false;
    });
  }
  let quickCode;

  test('quick share: C, paired with no one, shows a code; A types its six digits; both see the same six words; confirmed on both, A composes to C', async () => {
    const a = hosts.A;
    // C answers a typed code on its LAN control line.
    assert.ok('ok' in (await c.call('start_receiver')));
    const shown = await c.call('quick_share_show');
    quickCode = shown.ok?.numericCode;
    assert.match(quickCode ?? '', /^\d{6}$/, JSON.stringify(shown));
    await toCodeEntry(a);
    await typeCode(a, quickCode);
    await until('Find their device', () => clickText(a.s, 'Find their device'));
    const wordsOnA = await showing(a, '[data-testid=quick-share-sas] ol', /^(1\. \S+)(\d\. \S+){5}$/);
    const onC = await c.event('onQuickShareSasReady');
    const words = Array.isArray(onC.sas) ? onC.sas : String(onC.sas ?? onC.words ?? '').split(/\s+/);
    assert.equal(wordsOnA, words.map((w, i) => `${i + 1}. ${w}`).join(''));
    const confirmed = await c.call('quick_share_confirm_sas', { expectedSas: words });
    assert.ok('ok' in confirmed, JSON.stringify(confirmed));
    await until('They match', () => clickText(a.s, 'They match — continue'));
    await c.event('onQuickShareEstablished');
    await showing(a, '[data-testid=compose] [data-testid=recipient-card]', /^Quick Share · /);
  });

  test('quick share: A sends C a file from Compose, C accepts, the bytes land', async () => {
    const a = hosts.A;
    const file = randomFile(path.join(dir, 'quick', 'to-a-stranger.bin'), BLOCK + 1);
    a.answer({ open: [file] });
    await until('the Files row of Compose', () => clickText(a.s, 'Files'));
    await until('the file chooser', () => a.s.run("const b = document.querySelector('[data-testid=choose-files]'); if (b) b.click(); return !!b;"));
    await showing(a, '[data-testid=send-button]', /^Send 1$/);
    await a.s.click('[data-testid=send-button]');
    const incoming = await c.event('onQuickShareIncoming').catch(async (e) => {
      throw new Error(`${e.message}; A's page reads: ${await textOf(a.s, '#root')}`);
    });
    const accepted = await c.call('accept_nearby_incoming', { sessionId: incoming.session.sessionId });
    assert.ok('ok' in accepted, JSON.stringify(accepted));
    await sentFromWindow(a);
    await until("A's page reads TRANSFER COMPLETE", async () => (await progressOf(a.s))?.kicker === 'TRANSFER COMPLETE');
    const cDownloads = (await c.call('get_download_dir')).ok;
    assert.equal(await sha256(path.join(cDownloads, 'to-a-stranger.bin')), await sha256(file));
  });

  test('quick share: after end_quick_share the code reaches no one', async () => {
    const a = hosts.A;
    assert.ok(quickCode, 'a code was shown');
    assert.ok('ok' in (await c.call('end_quick_share')));
    const before = c.events.filter((e) => e.event === 'onQuickShareSasReady').length;
    await toCodeEntry(a);
    await typeCode(a, quickCode);
    await until('Find their device', () => clickText(a.s, 'Find their device'));
    await showing(a, '[data-testid=quick-share-receive] .qv-error', /\S/);
    assert.equal(await a.s.run("return document.querySelectorAll('[data-testid=quick-share-sas]').length"), 0);
    assert.equal(c.events.filter((e) => e.event === 'onQuickShareSasReady').length, before);
    // Nor can C send to A any more: the ended quick share is named.
    const meta = await c.call('read_file_meta', { localPath: path.join(dir, 'quick', 'to-a-stranger.bin'), blockSize: 0 });
    const refused = await c.call('create_nearby_send_session', { nearbyDeviceId: ids.aId, files: [meta.ok] });
    assert.match(refused.err?.message ?? '', /^quick share with .+ ended — ask for a new code$/, JSON.stringify(refused));
  });
});
