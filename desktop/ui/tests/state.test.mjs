// The stores' derivation rules, over the page's own modules in the browser.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from './page_env.mjs';

let env, page, context;
before(async () => {
  env = await launch();
  ({ page, context } = await openPage(env.browser, { logic: true }));
  await page.waitForFunction(() => window.qv?.devices !== undefined);
});
after(async () => {
  await context?.close();
  await env?.close();
});

const derive = (inputs) => page.evaluate((i) => window.qv.devices.deriveDevices({ now: 1_000_000_000_000, serverRoster: null, roster: [], friends: [], selfId: 'self', ...i }).map((r) => ({ key: r.key, kind: r.kind, name: r.name, status: r.status, online: r.online, os: r.os, form: r.form })), inputs);

describe('device rows', () => {
  test('filters, names and statuses', async () => {
    const cases = [
      // roster filter: with a server roster an own row must be listed and not revoked
      [{ unified: [{ key: 'a', tier: 'own', device_id: 'A', display_name: 'Mac', on_lan: true }, { key: 'b', tier: 'own', device_id: 'B', display_name: 'Old', on_lan: true }, { key: 'c', tier: 'own', device_id: 'C', display_name: 'Gone', on_lan: true }], serverRoster: [{ deviceId: 'A' }, { deviceId: 'C', revoked: true }] }, ['a']],
      // strangers pass only when paired or online
      [{ unified: [{ key: 's1', tier: 'stranger', device_id: 'S1' }, { key: 's2', tier: 'stranger', device_id: 'S2', paired: true }, { key: 's3', tier: 'stranger', device_id: 'S3', on_ble: true, ble_token: 'tok-ab12' }] }, ['s2', 's3']],
    ];
    for (const [inputs, keys] of cases) assert.deepEqual((await derive(inputs)).map((r) => r.key), keys, JSON.stringify(inputs));
    const rows = await derive({
      unified: [
        { key: 'l', tier: 'own', device_id: 'L', display_name: 'Desk', on_lan: true, on_ble: true, on_server: true },
        { key: 'f', tier: 'own', device_id: 'F', display_name: 'Broken', link_state: 'failed' },
        { key: 'r', tier: 'own', device_id: 'R', display_name: 'Why', link_state: 'failed', failed_reason: 'tls pin mismatch' },
        { key: 'x', tier: 'stranger', device_id: 'X', on_ble: true, ble_token: 'zzzzab12', display_name: 'Hidden' },
        { key: 'n', tier: 'friend', device_id: '', on_server: true },
      ],
    });
    const by = Object.fromEntries(rows.map((r) => [r.key, r]));
    assert.equal(by.l.status, 'Online · LAN');
    assert.equal(by.f.status, 'Connection failed');
    assert.equal(by.r.status, 'tls pin mismatch');
    assert.equal(by.x.name, 'AB12', 'an unpaired stranger shows its short code');
    assert.equal(by.n.name, 'Nearby device');
    assert.equal(by.n.status, 'Online · Internet');
  });

  test('friend collapse, friend merge, own-row reduction, roster and person rows', async () => {
    const rows = await derive({
      unified: [
        { key: 'f1', tier: 'friend', device_id: 'F1', friend_account_id: 'acc1', display_name: 'Phone' },
        { key: 'f2', tier: 'friend', device_id: 'F2', friend_account_id: 'acc1', display_name: 'Tablet' },
        { key: 'g1', tier: 'friend', device_id: 'G1', friend_account_id: 'acc2', display_name: 'Pixel', on_lan: true },
        { key: 'g2', tier: 'friend', device_id: 'G2', friend_account_id: 'acc2', display_name: 'pixel' },
        { key: 'o1', tier: 'own', device_id: 'O1', display_name: 'Laptop', last_active_at: 100 },
        { key: 'o2', tier: 'own', device_id: 'O2', display_name: 'laptop', last_active_at: 200 },
        { key: 'o3', tier: 'own', device_id: 'O3', display_name: 'Desk' },
        { key: 'o4', tier: 'own', device_id: 'O4', display_name: 'Desk', on_lan: true },
      ],
      friends: [
        { account_id: 'acc1', handle: 'ann', online: true },
        { account_id: 'acc3', local_name: 'Bo' },
        { account_id: 'acc4abcdefgh' },
      ],
      roster: [{ deviceId: 'self', name: 'This Mac' }, { deviceId: 'R2', name: 'Spare', last_active_at: 0 }],
    });
    const keys = rows.map((r) => r.key);
    assert.ok(keys.includes('f1') && !keys.includes('f2'), 'an online friend with offline rows collapses into one person row');
    assert.equal(rows.find((r) => r.key === 'f1').name, 'ann');
    const pixel = rows.filter((r) => r.name.toLowerCase() === 'pixel');
    assert.equal(pixel.length, 1);
    assert.equal(pixel[0].status, 'Online · 2 devices');
    assert.ok(keys.includes('o2') && !keys.includes('o1'), 'the most recent offline twin stays');
    assert.ok(!keys.includes('o3'), 'an offline twin of a live own device goes');
    assert.equal(rows.find((r) => r.key === 'self').status, 'Online · This device');
    assert.match(rows.find((r) => r.key === 'R2').status, /^Last seen /);
    assert.equal(rows.find((r) => r.key === 'friend:acc3').name, 'Bo');
    assert.equal(rows.find((r) => r.key === 'friend:acc4abcdefgh').name, 'acc4abcd…');
  });

  test('OS and form inference', async () => {
    const cases = [
      ['Ann’s iPhone', null, 'ios', 'generic'],
      ['iPad Air', null, 'ios', 'tablet'],
      ['MacBook Pro', null, 'macos', 'laptop'],
      ['Gaming PC', null, 'windows', 'generic'],
      ['ubuntu box', 'desktop', 'linux', 'desktop'],
      ['Office', 'desktop', 'windows', 'desktop'],
      ['Galaxy Tab', 'mobile', 'android', 'tablet'],
      ['Pixel', 'phone', 'android', 'phone'],
    ];
    for (const [name, type, os, form] of cases) {
      const [r] = await derive({ unified: [{ key: 'k', tier: 'own', device_id: 'K', display_name: name, device_type: type, on_lan: true }] });
      assert.deepEqual([r.os, r.form], [os, form], name);
    }
  });
});

describe('transfer rows', () => {
  test('progress never lowers an offset, unknown rows are ignored, files complete the row', async () => {
    const r = await page.evaluate(() => {
      const T = window.qv.transfers;
      let a = [T.newRow({ id: 's1', sessionId: 's1', direction: 'sent', state: 'pending', items: [{ key: 'f1', name: 'a', size: 100, status: 'queued', offset: 0 }, { key: 'f2', name: 'b', size: 50, status: 'queued', offset: 0 }] })];
      const steps = [];
      a = T.applyTransferEvent(a, 'onProgress', { sessionId: 's1', fileId: 'f1', committed_offset: 60, bytesPerSec: 10 });
      steps.push([a[0].state, a[0].doneBytes]);
      a = T.applyTransferEvent(a, 'onProgress', { sessionId: 's1', fileId: 'f1', committed_offset: 20, bytesPerSec: 0 });
      steps.push([a[0].state, a[0].doneBytes, a[0].bytesPerSec]);
      const same = T.applyTransferEvent(a, 'onProgress', { sessionId: 'nope', fileId: 'f1', committed_offset: 99 }) === a;
      a = T.applyTransferEvent(a, 'onFileCompleted', { sessionId: 's1', fileId: 'f1' });
      a = T.applyTransferEvent(a, 'onFileCompleted', { sessionId: 's1', fileId: 'f2' });
      steps.push([a[0].state, a[0].doneBytes]);
      return { steps, same };
    });
    assert.deepEqual(r.steps, [['running', 60], ['running', 60, null], ['complete', 150]]);
    assert.equal(r.same, true);
  });

  test('history rows: tiers, remedies, and rows the history now records', async () => {
    const r = await page.evaluate(() => {
      const T = window.qv.transfers;
      const names = { selfId: 'me', rosterName: () => undefined, friendName: () => undefined };
      const rec = (id, extra) => ({ id, peer_device_id: 'peer-device-1', direction: 'received', files: [{ name: 'x', size: 1, bytes_done: 1 }], total_bytes: 1, status: 'completed', ...extra });
      const rows = T.historyRows(
        [rec('a', { path_class: 'lan-direct' }), rec('b', { path_class: 'server-p2p' }), rec('c', { path_class: 'relay' }), rec('d', { path_class: 'mailbox', status: 'failed', failure_code: 'E-1804' }), rec('e', { peer_device_id: 'me' })],
        names,
      );
      const active = [T.newRow({ id: 'a', direction: 'received' }), T.newRow({ id: 'z', direction: 'received' })];
      return { tiers: rows.map((h) => h.tier), remedy: rows[3].failureRemedy, count: rows.length, peer: rows[0].peer, left: T.reconcileWithHistory(active, rows).map((x) => x.id) };
    });
    assert.deepEqual(r.tiers, ['LAN', 'P2P', 'RELAY', 'MAILBOX']);
    assert.equal(r.remedy, 'choose-download-dir');
    assert.equal(r.count, 4, 'a record whose peer is this device is left out');
    assert.equal(r.peer, 'peer-dev…');
    assert.deepEqual(r.left, ['z']);
  });

  test("a failed send's record gives its row the page's words for the cause, not the core's text", async () => {
    const r = await page.evaluate(() => {
      const T = window.qv.transfers;
      const names = { selfId: 'me', rosterName: () => undefined, friendName: () => undefined };
      const failed = (reason, code) => ({ id: 's1', peer_device_id: 'peer-device-1', direction: 'sent', files: [{ name: 'x', size: 9, bytes_done: 3 }], total_bytes: 9, status: 'failed', failure_reason: reason, failure_code: code });
      const row = () => ({ ...T.newRow({ id: 's1', sessionId: 's1', direction: 'sent' }), state: 'failed', cancellable: false, error: 'The connection to the other device was lost.' });
      const once = (reason, code) => T.reconcileWithHistory([row()], T.historyRows([failed(reason, code)], names));
      const lost = once('transport error: connection lost: signal: peer offline', 'E-2901');
      return {
        lost: lost[0].error,
        gone: once('transport error: signal: peer offline', 'E-2001')[0].error,
        // Reconciled again with the same record, nothing changes.
        settled: T.reconcileWithHistory(lost, T.historyRows([failed('transport error: connection lost: signal: peer offline', 'E-2901')], names)) === lost,
      };
    });
    assert.equal(r.lost, 'Connection lost. Retry continues from where it stopped.');
    assert.equal(r.gone, 'The other device is not online. Ask them to open the app, then try again.');
    assert.equal(r.settled, true);
  });

  test('history rows: each ending its own mark and words', async () => {
    const got = await page.evaluate(() => {
      const T = window.qv.transfers;
      const names = { selfId: 'me', rosterName: () => undefined, friendName: () => undefined };
      const rows = T.historyRows(
        [
          { id: 'a', direction: 'send', status: 'completed' },
          { id: 'b', direction: 'recv', status: 'completed' },
          { id: 'c', direction: 'send', status: 'failed', failure_reason: 'x' },
          { id: 'd', direction: 'recv', status: 'failed', failure_reason: 'x' },
          { id: 'e', direction: 'send', status: 'declined', declined_by: 'peer' },
          { id: 'f', direction: 'recv', status: 'declined', declined_by: 'local' },
          { id: 'g', direction: 'send', status: 'cancelled', cancelled_by: 'peer' },
          { id: 'h', direction: 'send', status: 'internet-refused' },
        ].map((r) => ({ peer_device_id: 'p', files: [], ...r })),
        names,
      );
      return rows.map((h) => { const o = T.outcomeOf(h); return [o.outcome, o.mark, o.words]; });
    });
    assert.deepEqual(got, [
      ['delivered', '✓', 'Delivered'],
      ['received', '✓', 'Received'],
      ['failed', '✕', 'Not sent'],
      ['failed', '✕', 'Not received'],
      ['declined', '⊘', 'Declined'],
      ['declined', '⊘', 'You declined'],
      ['cancelled', '–', 'Cancelled'],
      ['not-sent', '⊘', 'Not sent over the internet'],
    ]);
    assert.equal(new Set(got.map(([, mark, words]) => `${mark} ${words}`)).size, got.length, 'no two endings look alike');
  });

  test('a received file keeps where it was saved, and its completion says so', async () => {
    const r = await page.evaluate(() => {
      const T = window.qv.transfers;
      const items = [{ key: 'f1', name: 'a.bin', size: 1, status: 'queued', offset: 0 }, { key: 'f2', name: 'b.bin', size: 1, status: 'queued', offset: 0 }];
      let a = [T.newRow({ id: 's', sessionId: 's', direction: 'received', peer: 'Desk', items })];
      const before = a;
      a = T.applyTransferEvent(a, 'onIncomingFileCompleted', { sessionId: 's', fileId: 'f1', savedPath: '/home/u/Downloads/a.bin' });
      const half = T.receivedNote(before, a);
      const mid = a;
      a = T.applyTransferEvent(a, 'onIncomingFileCompleted', { sessionId: 's', fileId: 'f2', savedPath: '/home/u/Downloads/b.bin' });
      const refused = T.applyTransferEvent([T.newRow({ id: 'r', sessionId: 'r', direction: 'received', peer: 'Desk', items })], 'onIncomingSessionFailed', {
        sessionId: 'r', error: { code: 'Io', message: 'not enough space on the receiving device: 2.0 KB needed, 1.5 KB free', errorCode: 'E-1802' },
      });
      return { half, done: T.receivedNote(mid, a), again: T.receivedNote(a, a), paths: a[0].items.map((f) => f.savedPath), root: T.folderOf('/a.bin'),
        refused: T.receivedNote([T.newRow({ id: 'r', direction: 'received', items })], refused) };
    });
    assert.equal(r.half, null);
    assert.equal(r.done, 'Received 2 files from Desk · saved in /home/u/Downloads');
    assert.equal(r.again, null, 'said once');
    assert.deepEqual(r.paths, ['/home/u/Downloads/a.bin', '/home/u/Downloads/b.bin']);
    assert.equal(r.root, '/');
    assert.equal(r.refused, 'Not received from Desk: not enough space on the receiving device: 2.0 KB needed, 1.5 KB free (E-1802)');
  });

  test("history rows: the core's directions", async () => {
    const got = await page.evaluate(() =>
      window.qv.transfers.historyRows(['recv', 'send'].map((direction, i) => ({ id: `r${i}`, peer_device_id: 'p', direction, files: [], status: 'completed' })), { selfId: 'me', rosterName: () => undefined, friendName: () => undefined }).map((h) => h.direction),
    );
    assert.deepEqual(got, ['received', 'sent']);
  });
});

describe('clipboard', () => {
  test('the monospace rule', async () => {
    const cases = [
      ['https://example.com', true], ['http://x', true], ['   indented', true], ['git status', true], ['kubectl get pods', true],
      ['f(x) = 1', true], ['if (a) { b }', true], ['hello world', false], ['a = b', false], ['gitter', false], ['  two spaces', false],
    ];
    const got = await page.evaluate((c) => c.map(([t]) => window.qv.clipboard.isMono(t)), cases);
    assert.deepEqual(got, cases.map(([, m]) => m));
  });

  test('status lines by event', async () => {
    const got = await page.evaluate(() => {
      const c = window.qv.clipboard;
      return [
        c.clipStatus('onClipboardFilesPending', { clipId: '1', files: [{ name: 'a.txt' }] }).text,
        c.clipStatus('onClipboardFilesPending', { clipId: '1', files: [{ name: 'a' }, { name: 'b' }] }).text,
        c.clipStatus('onClipboardFilesReady', { clipId: '1', localPaths: ['/a'] }).text,
        c.clipStatus('onClipboardFailed', { clipId: '1', error: 'clip-publish-failed: disk' }).text,
        c.clipStatus('onClipboardFailed', { clipId: '1', error: 'weird' }).text,
        c.clipStatus('onClipboardPasteProgress', { itemId: '1', name: 'n', phase: 'copying', bytes: 150, size: 100 }).text,
        c.clipStatus('onClipboardPasteProgress', { itemId: '1', name: 'n', phase: 'failed' }).text,
      ];
    });
    assert.deepEqual(got, [
      'a.txt copied on another device — paste to fetch',
      '2 files copied on another device — paste to fetch',
      'Clipboard file ready — paste again',
      'This copy was not shared with your devices',
      'Clipboard files could not be fetched',
      'Pasting n… 100%',
      "Couldn't paste n — the transfer stopped",
    ]);
  });
});

describe('screens logic', () => {
  test('the radar: ten devices, 5, 4 and 1 on radii 88, 60 and 32', async () => {
    const r = await page.evaluate(() => {
      const devs = Array.from({ length: 14 }, (_, i) => ({ key: `d${i}`, deviceId: `D${i}`, account: '', online: true, isSelf: false }));
      const blips = window.qv.radar.radarLayout(window.qv.radar.radarDevices(devs, []));
      const by = {};
      for (const b of blips) by[b.radius] = (by[b.radius] ?? 0) + 1;
      return { by, outer: blips.filter((b) => b.radius === 88).map((b) => b.angle), middle: blips.filter((b) => b.radius === 60).map((b) => b.angle) };
    });
    assert.deepEqual(r.by, { 88: 5, 60: 4, 32: 1 });
    assert.deepEqual(r.outer, [0, 72, 144, 216, 288]);
    assert.deepEqual(r.middle, [36, 126, 216, 306]);
  });

  test('QR codes: the smallest version that holds the text, UTF-8 bytes, none past the largest', async () => {
    const sizes = await page.evaluate(() =>
      ['qv-pair://v1/abc', 'ü'.repeat(1100), 'ü'.repeat(1200), 'x'.repeat(3000)].map((t) => window.qv.qr.qrPath(t)?.size ?? null),
    );
    // version 2 (25 modules) for 16 bytes at level M, version 39 (173) for 2,200 bytes; 2,400 bytes fit none
    assert.deepEqual(sizes, [25 + 8, 173 + 8, null, null]);
  });

  test('the username rule', async () => {
    const cases = [
      ['Admin', 'That username is reserved.'],
      ['ab', 'Username must be at least 3 characters.'],
      ['a-b', 'Use only lowercase letters, numbers, dot and underscore.'],
      ['x'.repeat(33), 'Username must be at most 32 characters.'],
      ['  Ann.b_1 ', null],
    ];
    assert.deepEqual(await page.evaluate((c) => c.map(([u]) => window.qv.usernames.usernameProblem(u)), cases), cases.map(([, m]) => m));
  });

  test('the diagnostics export stops before 120,000 characters and counts what it left out', async () => {
    const r = await page.evaluate(() => {
      const entries = Array.from({ length: 3000 }, (_, i) => ({ ts_ms: 1_700_000_000_000 + i, level: i % 2 ? 'warn' : 'odd', action: 'act', reason: 'r'.repeat(60), context_lines: ['ctx'], code: i % 3 ? null : 'E-1804' }));
      const text = window.qv.journalExport.diagnosticsExport(entries);
      const one = window.qv.journalExport.diagnosticsExport([entries[0]]);
      return { len: text.length, tail: text.trim().split('\n').pop(), blocks: (text.match(/^\[/gm) ?? []).length, one };
    });
    assert.ok(r.len < 120_000, String(r.len));
    assert.equal(r.tail, `(${3000 - r.blocks} older entries omitted from this export.)`);
    assert.equal(r.one, 'Quorvane diagnostics\n\n[2023-11-14T22:13:20.000Z] ERROR act [E-1804]: ' + 'r'.repeat(60) + '\n    ctx\n');
  });
});
