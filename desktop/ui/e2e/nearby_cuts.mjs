// The large file's A–B LAN cut mid-send and B's program killed mid-file: the
// cases the two cut suites share out between them, so both run side by side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { childrenOf } from './webdriver.mjs';
import { acceptIncoming, historyOf, invoke, openInFlight, record, seen, showing, sleep, textOf, toNearby, until, WAIT_MS } from './nearby_hosts.mjs';
import { BIG, BLOCK, firstRecord, onGroup, sha256, watchToTheEnd } from './nearby_rig.mjs';

// The A–B LAN cut during the large file. Without a direct Wi-Fi platform
// the send waits at its committed block until the LAN returns; with the
// simulated one on both programs it forms a group and goes on over it.
export const lanCuts = (rig) => [
  // Shorter than any stall bound: the connection outlives the cut.
  { name: "A's cable out for a few seconds", port: 1, until: async () => sleep(5_000) },
  // Until the sender's page shows the send blocked: its hold re-dials once the cable is back.
  { name: "B's cable out until A's page shows the send blocked", port: 2, until: () => showing(rig.hosts.A, '[data-testid=progress] .qv-banner', /Paused|Connection issue/) },
  // Past the stall bound and the receiver's silence on the committed-offset
  // question that follows it: with the control line gone too the send fails
  // with the connection lost, and Retry on A's page goes on from what B kept.
  { name: "B's cable out until A's send fails, then Retry on A's page", port: 2, retry: 'page', until: () => showing(rig.hosts.A, '[data-testid=progress] .qv-kicker', /^TRANSFER FAILED/, 4 * WAIT_MS) },
  // The same failure, retried later from the send's record in A's Activity.
  { name: "B's cable out until A's send fails, then Retry from A's Activity", port: 2, retry: 'activity', until: () => showing(rig.hosts.A, '[data-testid=progress] .qv-kicker', /^TRANSFER FAILED/, 4 * WAIT_MS) },
  // Past the stall bound, until the data has moved onto the group and B
  // has committed blocks over it, the cable still out.
  {
    name: "B's cable out with both programs on the simulated direct Wi-Fi platform",
    port: 2,
    wifi: true,
    until: async () => {
      await until("A's data path on the direct Wi-Fi group", async () => rig.hosts.A.driver.log.text.includes(onGroup), 4 * WAIT_MS);
      const at = await rig.committedOnB();
      await until('B committing blocks that came over the group', async () => (await rig.committedOnB()) >= at + 4 * BLOCK);
    },
  },
];

// The cut `cut` of `lanCuts` as a test of the suite that made `rig`.
export function lanCutTest(rig, cut) {
  const goesOn = cut.retry ? 'the retried session goes on from what B kept, one card per session' : 'the same session goes on, no second card';
  test(`the LAN cut mid-file (${cut.name}): ${goesOn}, under one block re-sent, the file byte-identical`, async (t) => {
    if (cut.wifi) await rig.restartPair(true);
    t.after(() => (cut.wifi ? rig.restartPair(false) : undefined));
    const logFrom = rig.hosts.A.driver.log.text.length;
    const file = await rig.sendLarge(`cut-${cut.port}${cut.wifi ? '-wifi' : ''}`);
    await until('a quarter of the file committed on B', async () => (await rig.committedOnB()) >= BIG / 4);
    rig.lan.cut(cut.port);
    const cutAt = Date.now();
    // What B had committed once the cut took hold (its cable is out: nothing
    // more lands until the send resumes).
    let atCut;
    try {
      if (cut.wifi) {
        await sleep(5_000);
        atCut = await rig.committedOnB();
      }
      await cut.until();
      t.diagnostic(`${Math.round((Date.now() - cutAt) / 1000)} s after the cut A's page read: ${await textOf(rig.hosts.A.s, '[data-testid=progress]')}`);
      // Retry is pressed while the cable is still out: once A hears B on
      // the LAN again it resumes the kept send on its own, and a Retry after
      // that finds nothing kept.
      if (cut.retry) {
        // From Activity the progress screen is gone: only the record's Retry is on the page.
        if (cut.retry === 'activity') assert.match(await firstRecord(rig.hosts.A, /Failed/), /SENT[^]*host-b[^]*Failed[^]*Retry[^]*Send files to host-b/);
        const retryOn = cut.retry === 'activity' ? '[data-testid=activity-detail] [data-testid=retry]' : '[data-testid=retry]';
        await until('Retry on A', () => rig.hosts.A.s.run(`const b = document.querySelector('${retryOn}'); if (b) b.click(); return !!b;`));
      }
    } finally {
      rig.lan.mend(cut.port);
    }
    // Over the group the send resumed long before the cable came back.
    const before = cut.wifi ? atCut : await rig.committedOnB();
    const firstSession = (await seen(rig.hosts.B)).find(([n]) => n === 'onIncomingProgress')?.[1]?.sessionId;
    if (cut.retry) {
      // The retry is a session of its own: B's page asks again.
      await acceptIncoming(rig.hosts.B);
      await openInFlight(rig.hosts.B);
    }
    if (cut.retry) {
      // The session that goes on is the Retry's, or the kept send's own
      // resume when A heard B's Bluetooth beacon before the click (a
      // paired device's sighting resumes its parked send, and the Retry
      // then finds nothing kept): A's Activity tells either way.
      await watchToTheEnd([rig.hosts.B]);
      await until("A's Activity reads the send delivered", async () => /SENT[^]*host-b[^]*Delivered/.test(await firstRecord(rig.hosts.A)));
      t.diagnostic(`the session that went on: ${rig.hosts.A.driver.log.text.slice(logFrom).includes('resuming its parked send') ? "the kept send's own resume" : "the Retry's"}`);
    } else {
      await watchToTheEnd([rig.hosts.A, rig.hosts.B]);
    }
    const onA = await seen(rig.hosts.A);
    const onB = await seen(rig.hosts.B);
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
    assert.equal(rig.hosts.A.driver.log.text.includes(onGroup), !!cut.wifi, "A's log on the group path");
    assert.equal(await rig.hosts.B.s.run("return document.querySelectorAll('[data-testid=nearby-incoming]').length"), 0);
    const downloads = await invoke(rig.hosts.B.s, 'get_download_dir');
    assert.equal(await sha256(path.join(downloads, 'large.bin')), await sha256(file));
    await rig.cleanDownloads();
  });
}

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
export function killTest(rig) {
  test("kill -9 of B mid-file: A's page shows the send failed with the connection lost; once B's program is back A resumes the send without a Retry, B accepts again and the file completes byte-identical", async (t) => {
    const a = rig.hosts.A;
    const recordsBefore = (await historyOf(a)).length;
    const file = await rig.sendLarge('kill');
    await until('a quarter of the file committed on B', async () => (await rig.committedOnB()) >= BIG / 4);
    const program = childrenOf(rig.hosts.B.driver.proc.pid).find((pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('quorvane'));
    assert.ok(program, "B's program among its driver's children");
    const committed = await rig.committedOnB();
    process.kill(program, 'SIGKILL');
    await showing(a, '[data-testid=progress]', /^TRANSFER FAILED · TO HOST-BNot sentConnection lost\./);
    await rig.stop('B');
    const b = await rig.start('B', 2);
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
}
