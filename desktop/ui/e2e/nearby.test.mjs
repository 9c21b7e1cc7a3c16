// Three hosts on one machine (label gui): A and B run the real program in
// network namespaces of their own, each a device of an account of its own
// (qv-fixture), each under a WebDriver of its own on the one Xvfb display;
// the third namespace is C's, the quick-share stranger (testing/qv-invoke).
// The LAN is testing/netns-lan's bridge, the BLE medium is shared through
// qv-ble-hub's Unix socket. The tests act only where a person would: on the
// pages, and on the other programs' commands where no page exists. Screenshots
// of what both pages showed are kept in QV_E2E_ARTIFACTS. The large file's
// LAN cuts and B's kill mid-file are the suites of nearby_cut_*.test.mjs,
// each on hosts of its own, which run beside this one.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { acceptIncoming, clickText, textOf, toTab, sentFromWindow, historyOf, record, rowOf, seen, sendFromWindow, showing, invoke, openInFlight, pairFromWindows, progressOf, toNearby, until } from './nearby_hosts.mjs';
import { BLOCK, BIG, firstRecord, missing, nearbyRig, randomFile, sha256, watchToTheEnd } from './nearby_rig.mjs';

if (missing) console.log(`# skipped: ${missing}`);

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

describe('nearby, three hosts', { skip: missing || false }, () => {
  const rig = nearbyRig({ withC: true, withD: true });

  test('pairing from the windows: A picks B, both show the same six digits, both confirm, and a restart reconnects proven', async () => {
    const a = await rig.start('A', 1);
    const b = await rig.start('B', 2);
    const paired = await pairFromWindows(a, b, async (h) => writeFileSync(path.join(rig.artifacts, `pairing-digits-${h.label}.png`), await h.s.screenshot()));
    rig.ids = paired;
    assert.equal(paired.digits.A, paired.digits.B);
    for (const label of ['A', 'B']) {
      const png = readFileSync(path.join(rig.artifacts, `pairing-digits-${label}.png`));
      assert.equal(png.subarray(1, 4).toString(), 'PNG', `${label}'s page with the digits is kept as a picture`);
    }
    // C, visible to no one, is not on A's list.
    assert.equal(await a.s.run("return document.querySelectorAll('[data-testid=nearby-row]').length"), 1);
    await until('the Send button on A', async () => a.s.run("return [...document.querySelectorAll('[data-testid=nearby-row] button')].some((e) => e.textContent === 'Send')"));

    // Both restart on their folders; the link is proven again by reconnect
    // authentication, with no digits asked for.
    await rig.stop('A');
    await rig.stop('B');
    const a2 = await rig.start('A', 1);
    const b2 = await rig.start('B', 2);
    await toNearby(a2.s);
    await toNearby(b2.s);
    await until('a reconnect proven across the restart', async () => {
      const logs = [a2.driver.log.text, b2.driver.log.text];
      return logs.some((t) => t.includes('ty=reconnect-confirm')) && logs.some((t) => t.includes('ty=reconnect-proof'));
    });
    for (const h of [a2, b2]) assert.equal(await h.s.run("return document.querySelectorAll('[data-testid=pairing-compare]').length"), 0);
  });

  test('sending from the window: a folder reaches B after one card, progress rises to the total on both pages, the bytes land under the sink names, one Activity row each', async () => {
    const a = rig.hosts.A;
    const b = rig.hosts.B;
    const files = sampleFolder(path.join(rig.dir, 'send-folder'));
    await sendFromWindow(a, rig.ids.bId, files.map((f) => f.path));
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
    // Each record joins the list a moment after the progress page showed the end.
    const rows = {};
    await until('both records', async () => (rows.A = await historyOf(a)).length > 0 && (rows.B = await historyOf(b)).length > 0).catch(() => {});
    assert.equal(rows.A.length, 1, JSON.stringify(rows));
    assert.match(rows.A[0], /^✓To host-bDelivered7 files/);
    assert.equal(rows.B.length, 1, JSON.stringify(rows));
    assert.match(rows.B[0], /^✓From host-aReceived7 files/);
    // Each record reads as delivered, under the peer's name.
    for (const [h, peer] of [[a, 'host-b'], [b, 'host-a']]) assert.match(await firstRecord(h), new RegExp(`(SENT|RECEIVED)[^]*${peer}[^]*Delivered`));
    // Still paired on both sides after the send.
    await rowOf(a, rig.ids.bId, 'A still lists B as paired', (r) => r.paired);
    await rowOf(b, rig.ids.aId, 'B still lists A as paired', (r) => r.paired);
    rmSync(downloads, { recursive: true, force: true });
    mkdirSync(downloads);
  });

  // What a new user meets on a first afternoon, each step kept as pictures of
  // both pages (first-hour-*.png): a received file names its folder, a newly
  // chosen download folder takes the very next file, and a folder too small
  // for a file refuses it at once.
  test("a new user's afternoon: a received file's record names its folder; a folder chosen in Settings takes the next file; a full folder is said before any byte", async (t) => {
    const a = rig.hosts.A;
    const shots = async (step) => {
      t.diagnostic(`pictures of ${step}`);
      for (const h of [a, rig.hosts.B]) {
        const file = path.join(rig.artifacts, `first-hour-${step}-${h.label}.png`);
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
    const small = (name, size = 1000) => randomFile(path.join(rig.dir, 'first-hour', name), size);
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
    const downloads = await rig.cleanDownloads();
    await sendFromWindow(a, rig.ids.bId, [small('first.txt')]);
    await acceptIncoming(rig.hosts.B);
    await sentFromWindow(a);
    await topRecord(rig.hosts.B, literally(`Saved in ${downloads}`));
    await shots('received');

    // A folder chosen in Settings takes the next file, with no restart.
    const chosen = path.join(rig.dir, 'first-hour', 'chosen');
    mkdirSync(chosen, { recursive: true });
    await chooseDownloads(rig.hosts.B, chosen);
    await sendFromWindow(a, rig.ids.bId, [small('second.txt')]);
    await acceptIncoming(rig.hosts.B);
    await until('second.txt in the chosen folder', async () => readdirSync(chosen).includes('second.txt'));
    await shots('new-folder');

    // A folder that cannot hold the file: refused before any card or byte,
    // with both figures on the sender's screen. The small file system is
    // mounted where B's program sees it: in the mount namespace its network
    // namespace gave it.
    const tiny = path.join(rig.dir, 'first-hour', 'tiny');
    mkdirSync(tiny, { recursive: true });
    const inB = (args) => execFileSync('nsenter', ['-t', String(rig.hosts.B.driver.proc.pid), '-m', '--', ...args]).toString();
    inB(['mount', '-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', tiny]);
    try {
      await chooseDownloads(rig.hosts.B, tiny);
      await sendFromWindow(a, rig.ids.bId, [small('too-big.bin', 2 * 1024 * 1024)]);
      const line = await showing(a, '#root', /not enough space on the receiving device: [\d.]+ [KMG]?B needed, [\d.]+ [KMG]?B free/);
      t.diagnostic(`A reads: ${line}`);
      assert.equal(await rig.hosts.B.s.run("return document.querySelectorAll('[data-testid=nearby-incoming]').length"), 0);
      assert.equal(inB(['ls', '-A', tiny]), '');
      await shots('full-disk');
    } finally {
      // A card the refusal should have spared B is declined, so the next send meets none.
      await rig.hosts.B.s.run("[...document.querySelectorAll('[data-testid=nearby-incoming] button')].find((b) => b.textContent === 'Decline')?.click()");
      await invoke(rig.hosts.B.s, 'reset_download_dir');
      inB(['umount', '-l', tiny]);
    }
    await rig.cleanDownloads();
  });

  test("pause and resume on A's page show on B's", async () => {
    const a = rig.hosts.A;
    const b = rig.hosts.B;
    await rig.sendLarge('pause');
    await until('some of the file committed on B', async () => (await rig.committedOnB()) > 0);
    await until('the pause button', () => a.s.run("const b = document.querySelector('[data-testid=pause]'); if (b) b.click(); return !!b;"));
    await showing(a, '[data-testid=paused-banner]', /^PAUSED BY YOU$/);
    await showing(b, '[data-testid=progress] .qv-banner', /^Paused — waiting for host-a\./);
    await a.s.click('[data-testid=resume]');
    await until('the banner to go on A', async () => !(await a.s.run("return !!document.querySelector('[data-testid=paused-banner]')")));
    await until('the banner to go on B', async () => !(await b.s.run("return !!document.querySelector('[data-testid=progress] .qv-banner')")));
    const resumedFrom = await rig.committedOnB();
    await until('the file moving again on B', async () => (await rig.committedOnB()) > resumedFrom);
    await watchToTheEnd([a, b]);
  });

  test("a cancel on A's page leaves nothing under a final name on B and one cancelled row on each side", async () => {
    const a = rig.hosts.A;
    const b = rig.hosts.B;
    await rig.sendLarge('cancel');
    await until('some of the file committed on B', async () => (await rig.committedOnB()) > 0);
    a.answer({ message: true });
    await a.s.run("[...document.querySelectorAll('[data-testid=progress] button')].find((e) => e.textContent === 'Cancel transfer').click()");
    await showing(a, '[data-testid=progress] .qv-title', /^You cancelled this transfer\.$/);
    await showing(b, '[data-testid=progress] .qv-title', /^host-a cancelled the transfer\.$/);
    const downloads = await invoke(b.s, 'get_download_dir');
    assert.deepEqual(readdirSync(downloads).filter((n) => n === 'large.bin'), []);
    for (const [h, peer] of [[a, 'To host-b'], [b, 'From host-a']]) {
      // The page shows the cancel from its running row before the history has
      // the record; the records of the sends before it may still be joining
      // the list too, so the cancelled ones are counted, not all of them.
      const cancelled = (rows) => rows.filter((r) => r.startsWith(`–${peer}Cancelled`));
      let rows = [];
      await until(`${h.label}'s cancelled record`, async () => cancelled((rows = await historyOf(h))).length > 0).catch(() => {});
      assert.equal(cancelled(rows).length, 1, `${h.label}: ${JSON.stringify(rows)}`);
      await h.s.run("document.querySelector('[data-testid=history-row]').click()");
      await showing(h, '#root', /cancelled this transfer/);
      // Activity's row: the cancel's mark, the peer, its words.
      assert.match(rows[0], new RegExp(`^–${peer}Cancelled`));
    }
    await rig.cleanDownloads();
  });

  test("a device of A's own account receives from A's window without a card; C, of another account and not paired, is refused", async () => {
    const a = rig.hosts.A;
    const d = await rig.start('D', 4);
    await toNearby(d.s);
    await record(d, ['onIncomingNearbySession', 'onIncomingSession']);
    const dId = await invoke(d.s, 'get_device_id');
    const file = randomFile(path.join(rig.dir, 'own', 'for-my-other-computer.bin'), BLOCK + 1);
    await sendFromWindow(a, dId, [file]);
    await sentFromWindow(a);
    await until("A's page reads TRANSFER COMPLETE", async () => (await progressOf(a.s))?.kicker === 'TRANSFER COMPLETE');
    const downloads = await invoke(d.s, 'get_download_dir');
    assert.equal(await sha256(path.join(downloads, 'for-my-other-computer.bin')), await sha256(file));
    assert.equal((await seen(d)).filter(([n]) => n === 'onIncomingNearbySession').length, 0, 'no card on D');
    assert.equal(await d.s.run("return document.querySelectorAll('[data-testid=nearby-incoming]').length"), 0);
    await rig.stop('D');

    // C asks to send to A by A's nearby id: refused, and A's page raises nothing.
    await record(a, ['onIncomingNearbySession']);
    const meta = await rig.c.call('read_file_meta', { localPath: file, blockSize: 0 });
    const refused = await rig.c.call('create_nearby_send_session', { nearbyDeviceId: rig.ids.aId, files: [meta.ok] });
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
    const a = rig.hosts.A;
    // C answers a typed code on its LAN control line.
    assert.ok('ok' in (await rig.c.call('start_receiver')));
    const shown = await rig.c.call('quick_share_show');
    quickCode = shown.ok?.numericCode;
    assert.match(quickCode ?? '', /^\d{6}$/, JSON.stringify(shown));
    await toCodeEntry(a);
    await typeCode(a, quickCode);
    await until('Find their device', () => clickText(a.s, 'Find their device'));
    const wordsOnA = await showing(a, '[data-testid=quick-share-sas] ol', /^(1\. \S+)(\d\. \S+){5}$/);
    const onC = await rig.c.event('onQuickShareSasReady');
    const words = Array.isArray(onC.sas) ? onC.sas : String(onC.sas ?? onC.words ?? '').split(/\s+/);
    assert.equal(wordsOnA, words.map((w, i) => `${i + 1}. ${w}`).join(''));
    const confirmed = await rig.c.call('quick_share_confirm_sas', { expectedSas: words });
    assert.ok('ok' in confirmed, JSON.stringify(confirmed));
    await until('They match', () => clickText(a.s, 'They match — continue'));
    await rig.c.event('onQuickShareEstablished');
    await showing(a, '[data-testid=compose] [data-testid=recipient-card]', /^Quick Share · /);
  });

  test('quick share: A sends C a file from Compose, C accepts, the bytes land', async () => {
    const a = rig.hosts.A;
    const file = randomFile(path.join(rig.dir, 'quick', 'to-a-stranger.bin'), BLOCK + 1);
    a.answer({ open: [file] });
    await until('the Files row of Compose', () => clickText(a.s, 'Files'));
    await until('the file chooser', () => a.s.run("const b = document.querySelector('[data-testid=choose-files]'); if (b) b.click(); return !!b;"));
    await showing(a, '[data-testid=send-button]', /^Send 1$/);
    await a.s.click('[data-testid=send-button]');
    const incoming = await rig.c.event('onQuickShareIncoming').catch(async (e) => {
      throw new Error(`${e.message}; A's page reads: ${await textOf(a.s, '#root')}`);
    });
    const accepted = await rig.c.call('accept_nearby_incoming', { sessionId: incoming.session.sessionId });
    assert.ok('ok' in accepted, JSON.stringify(accepted));
    await sentFromWindow(a);
    await until("A's page reads TRANSFER COMPLETE", async () => (await progressOf(a.s))?.kicker === 'TRANSFER COMPLETE');
    const cDownloads = (await rig.c.call('get_download_dir')).ok;
    assert.equal(await sha256(path.join(cDownloads, 'to-a-stranger.bin')), await sha256(file));
  });

  test('quick share: after end_quick_share the code reaches no one', async () => {
    const a = rig.hosts.A;
    assert.ok(quickCode, 'a code was shown');
    assert.ok('ok' in (await rig.c.call('end_quick_share')));
    const before = rig.c.events.filter((e) => e.event === 'onQuickShareSasReady').length;
    await toCodeEntry(a);
    await typeCode(a, quickCode);
    await until('Find their device', () => clickText(a.s, 'Find their device'));
    await showing(a, '[data-testid=quick-share-receive] .qv-error', /\S/);
    assert.equal(await a.s.run("return document.querySelectorAll('[data-testid=quick-share-sas]').length"), 0);
    assert.equal(rig.c.events.filter((e) => e.event === 'onQuickShareSasReady').length, before);
    // Nor can C send to A any more: the ended quick share is named.
    const meta = await rig.c.call('read_file_meta', { localPath: path.join(rig.dir, 'quick', 'to-a-stranger.bin'), blockSize: 0 });
    const refused = await rig.c.call('create_nearby_send_session', { nearbyDeviceId: rig.ids.aId, files: [meta.ok] });
    assert.match(refused.err?.message ?? '', /^quick share with .+ ended — ask for a new code$/, JSON.stringify(refused));
  });

  // A file changed after it was offered: the sender names that cause, and the
  // send is kept only for the user's retry, never to come back by itself. The
  // receiver is told its sender gave up, and its receive ends as failed.
  test('a file changed after it was offered fails the send with that cause, kept only for the user to retry', async () => {
    const a = rig.hosts.A;
    const changing = randomFile(path.join(rig.dir, 'changed', 'changing.bin'), 64 * 1024);
    await sendFromWindow(a, rig.ids.bId, [changing]);
    await showing(rig.hosts.B, '[data-testid=nearby-incoming]', /wants to send you files/);
    // Rewritten whole, as an editor saves it: the offered digests no longer hold.
    randomFile(changing, 64 * 1024);
    await acceptIncoming(rig.hosts.B);
    const failed = await showing(a, '[data-testid=progress]', /TRANSFER FAILED/);
    assert.doesNotMatch(failed, /The connection could not be made/);
    assert.match(failed, /The file changed while it was being sent\. Send it again\./);
    await until("A's log of the failed send", async () => /failed send kept for a retry.*resumes_by_itself=no/.test(a.driver.log.text));
    assert.doesNotMatch(a.driver.log.text, /failed send kept for a retry.*resumes_by_itself=yes/);
    // B's receive leaves IN FLIGHT, and its Activity record says why.
    await historyOf(rig.hosts.B);
    await until("B's receive to leave IN FLIGHT", async () =>
      !(await rig.hosts.B.s.run("return [...document.querySelectorAll('.qv-section')].some((e) => e.textContent.startsWith('IN FLIGHT'))")));
    const told = await firstRecord(rig.hosts.B, /changing\.bin/);
    assert.match(told, /The sender couldn't finish sending this\. It needs to be sent again\./);
    for (const h of [a, rig.hosts.B]) writeFileSync(path.join(rig.artifacts, `changed-file-${h.label}.png`), await h.s.screenshot(5_000).catch(() => execFileSync('import', ['-window', 'root', 'png:-'])));
  });
});
