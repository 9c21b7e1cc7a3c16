import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from './page_env.mjs';

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.close();
});

const answers = (extra = '') => `{ new_core: null, has_account: false, account_state: 'NoAccount', app_pin_set: false, ${extra} }`;

describe('page frame', () => {
  test('renders as main with the program version and no policy violation', async () => {
    const { page, context, problems } = await openPage(env.browser, { answers: answers() });
    await page.getByTestId('welcome').waitFor();
    assert.equal(await page.getByText('Drop files here').count(), 0);
    const calls = await page.evaluate(() => window.__calls);
    assert.deepEqual(calls[0], { cmd: 'new_core', args: { downloadDir: null } });
    assert.equal(await page.evaluate(() => document.getElementById('newui-fonts') !== null), true);
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent')), '#d1ff3a');
    // every font face of the style sheet and the entry script loads under the policy
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a start after a crash drops the stored ui state it would resume, and keeps the settings', async () => {
    const stored = { 'qv.crashed': '1', 'qv.uiFlags': JSON.stringify({ 'guide.home.seen-0': true }), 'qv.downloadDir': '/tmp/dl' };
    const init = (s) => {
      if (sessionStorage.getItem('qv.test.seeded')) return;
      sessionStorage.setItem('qv.test.seeded', '1');
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    };
    const { page, context } = await openPage(env.browser, { answers: answers(), init: `(${init})(${JSON.stringify(stored)})` });
    await page.getByTestId('welcome').waitFor();
    const left = await page.evaluate(() => ['qv.crashed', 'qv.uiFlags', 'qv.downloadDir'].map((k) => localStorage.getItem(k)));
    assert.deepEqual(left, [null, null, '/tmp/dl']);
    await page.evaluate(() => localStorage.clear());
    await context.close();
  });

  test('a page without the bridge still renders as main', async () => {
    const { page, context } = await openPage(env.browser, { bridge: false });
    await page.locator('.qv-main').waitFor();
    assert.equal(await page.getByText('Drop files here').count(), 0);
    await context.close();
  });

  test('new_core takes the stored download folder', async () => {
    const { page, context } = await openPage(env.browser, { answers: answers() });
    await page.evaluate(() => localStorage.setItem('qv.downloadDir', '/tmp/dl'));
    await page.reload();
    await page.getByTestId('welcome').waitFor();
    const calls = await page.evaluate(() => window.__calls);
    assert.deepEqual(calls[0], { cmd: 'new_core', args: { downloadDir: '/tmp/dl' } });
    await page.evaluate(() => localStorage.clear());
    await context.close();
  });

  test('markup in a peer text stays text', async () => {
    const hostile = `list_unified_devices: [{ key: 'k', tier: 'own', device_id: 'd1', display_name: '<img src=x onerror="window.__pwned=1">Eve', on_lan: true }]`;
    const { page, context } = await openPage(env.browser, { answers: answers(hostile), guest: true });
    await page.getByTestId('device-row').first().waitFor();
    assert.match(await page.getByTestId('device-row').first().textContent(), /<img src=x/);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await context.close();
  });
});

describe('drops', () => {
  const readMeta = "read_file_meta: (a) => (a.localPath.includes('bad') ? Promise.reject({ code: 'Io', message: 'nope' }) : { name: a.localPath })";

  test('quicksend reads every path, counts the skipped ones, then opens the main app in popup mode', async () => {
    const { page, context } = await openPage(env.browser, { label: 'quicksend', answers: answers(readMeta), guest: true });
    await page.getByText('Drop files here').waitFor();
    await page.evaluate(() => window.__drop(['/bad/1', '/bad/2']));
    await page.getByText("2 dropped item(s) couldn't be read and were skipped.").waitFor();
    assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'new_core').length), 0);
    await page.evaluate(() => window.__drop(['/ok/a', '/bad/3', '/ok/b']));
    await page.getByTestId('recipient').waitFor();
    assert.deepEqual(await page.getByTestId('parked').locator('li').allTextContents(), ['/ok/a', '/ok/b']);
    assert.equal(await page.locator('[data-popup="true"]').count(), 1);
    const reads = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'read_file_meta').map((c) => c.args));
    assert.deepEqual(reads.slice(2), [
      { localPath: '/ok/a', blockSize: 0 },
      { localPath: '/bad/3', blockSize: 0 },
      { localPath: '/ok/b', blockSize: 0 },
    ]);
    await context.close();
  });

  test('reads the paths of one drop in parallel', async () => {
    const slow = "read_file_meta: () => { window.__inflight = (window.__inflight || 0) + 1; window.__peak = Math.max(window.__peak || 0, window.__inflight); return new Promise((r) => setTimeout(() => { window.__inflight -= 1; r({}); }, 50)); }";
    const { page, context } = await openPage(env.browser, { answers: answers(slow) });
    await page.locator('.qv-main').waitFor();
    await page.evaluate(() => window.__drop(['/a', '/b', '/c']));
    await page.locator('[data-route="/transfer/recipient"]').waitFor();
    assert.equal(await page.evaluate(() => window.__peak), 3);
    await context.close();
  });

  test('main reports skipped items in a message dialog', async () => {
    const { page, context } = await openPage(env.browser, { answers: answers(readMeta) });
    await page.getByTestId('welcome').waitFor();
    await page.evaluate(() => window.__drop(['/bad/x']));
    await page.waitForFunction(() => window.__dialogs.length === 1);
    const [d] = await page.evaluate(() => window.__dialogs);
    assert.equal(d.title, 'Some items were skipped');
    assert.equal(d.text, "1 dropped item(s) couldn't be read and were skipped.");
    assert.equal(d.kind, 'error');
    // a drop of only unreadable paths changes no screen
    assert.equal(await page.locator('.qv-app').getAttribute('data-route'), '/(tabs)');
    await context.close();
  });
});

describe('client bridge logic', () => {
  let page, context;
  before(async () => {
    ({ page, context } = await openPage(env.browser, {
      logic: true,
      answers: "{ error_journal_append: null, set_app_pin: null, fails: { reject: { code: 'Io', message: 'x', errorCode: 'E-1804' } }, fails_raw: { reject: 'boom' }, register_peer_phase_listener: null }",
    }));
    await page.waitForFunction(() => window.qv !== undefined);
  });
  after(async () => context?.close());

  const journalLines = () =>
    page.evaluate(() => window.__calls.filter((c) => c.cmd === 'error_journal_append').map((c) => `${c.args.tag} ${c.args.message}`));

  test('debug journal lines summarise and never show values', async () => {
    const lines = await page.evaluate(async () => {
      const { journal } = window.qv;
      journal.setJournal(true, 'debug');
      let t = 1000;
      journal.setJournalClock(() => t);
      window.__calls.length = 0;
      await journal.call('set_app_pin', { pin: '1234', nested: { a: 1 }, list: [1, 2], n: 7, on: true, none: null });
      await journal.call('fails', {}).catch(() => {});
      await journal.call('fails_raw', {}).catch(() => {});
      await journal.call('set_app_pin', { long: 'x', [`k${'y'.repeat(250)}`]: 1 });
      for (const c of ['error_journal_read', 'error_journal_path', 'journal_level', 'set_journal_level', 'debug_snapshot', 'error_journal_append'])
        await journal.call(c, {}).catch(() => {});
      return window.__calls.filter((c) => c.cmd === 'error_journal_append' && c.args.tag === 'ffi::call').map((c) => c.args.message);
    });
    assert.equal(lines[0], 'set_app_pin(pin: str(4), nested: {}, list: [2], n: 7, on: true, none: null)');
    assert.match(lines[1], /^set_app_pin -> ok dur_ms=\d+$/);
    assert.deepEqual(lines.slice(2, 6), ['fails({})'.replace('{}', ''), 'fails -> E-1804', 'fails_raw()', 'fails_raw -> E-????']);
    assert.equal(Array.from(lines[6]).length, 200);
    assert.ok(lines[6].endsWith('…'));
    assert.equal(lines.length, 8, 'the six journal commands are not journaled');
    assert.ok(!lines.join('\n').includes('1234'));
  });

  test('high-rate events are journaled once a second per name', async () => {
    const lines = await page.evaluate(async () => {
      const { journal } = window.qv;
      let t = 5000;
      journal.setJournalClock(() => t);
      window.__calls.length = 0;
      await journal.listen('onProgress', () => {});
      await journal.listen('onShareLink', () => {});
      for (const dt of [0, 10, 990, 999, 1000]) {
        t = 5000 + dt;
        window.__fire('onProgress', { sessionId: 'secret', committed_offset: 5 });
      }
      window.__fire('onShareLink', { share_id: 'AbC' });
      window.__fire('onShareLink', { share_id: 'AbC' });
      return window.__calls.filter((c) => c.args.tag === 'ffi::event').map((c) => c.args.message);
    });
    assert.deepEqual(lines, [
      'onProgress {sessionId: str(6), committed_offset: 5}',
      'onProgress {sessionId: str(6), committed_offset: 5}',
      'onShareLink {share_id: str(3)}',
      'onShareLink {share_id: str(3)}',
    ]);
  });

  test('running-transfer report: first at 0, nothing while unchanged', async () => {
    const emits = await page.evaluate(() => {
      const { running, store } = window.qv;
      window.__emits.length = 0;
      const t = store.newTransfersStore();
      running.startRunningReport('quicksend', t);
      const row = (key, state) => ({ key, state });
      t.update((s) => ({ ...s, active: [row('a', 'starting')] }));
      t.update((s) => ({ ...s, active: [row('a', 'running')] }));
      t.update((s) => ({ ...s, active: [row('a', 'running'), row('b', 'done')] }));
      t.update((s) => ({ ...s, active: [] }));
      return window.__emits;
    });
    assert.deepEqual(emits, [
      { event: 'ui://running-transfers', payload: { label: 'quicksend', running: 0 } },
      { event: 'ui://running-transfers', payload: { label: 'quicksend', running: 1 } },
      { event: 'ui://running-transfers', payload: { label: 'quicksend', running: 0 } },
    ]);
  });

  test('peer events keep the latest generation and replay it to late subscribers', async () => {
    const seen = await page.evaluate(async () => {
      const { events } = window.qv;
      const first = [];
      events.subscribeEvents((e) => first.push(e));
      await events.eventsAttached();
      const link = (phase, generation, lane = 'lan') => ({ peer_device_id: 'P', lane, phase, generation });
      window.__fire('onPeerLinkState', link('up', 2));
      window.__fire('onPeerLinkState', link('down', 2));
      window.__fire('onPeerLinkState', link('down', 1));
      window.__fire('onPeerLinkState', link('ble-up', 1, 'ble'));
      window.__fire('onPeerLinkState', link('down', 3));
      window.__fire('onPeerTransferPhase', { peer_device_id: 'P', phase: 'negotiating', generation: 4 });
      window.__fire('onTransferBlocked', { sessionId: 's', reason: 'gremlins', side: 'other' });
      const late = [];
      events.subscribeEvents((e) => late.push(e));
      const registered = window.__calls.filter((c) => c.cmd === 'register_peer_phase_listener').length;
      return { first, late, registered };
    });
    const phases = (list) => list.filter((e) => e.type === 'peer-link-state').map((e) => `${e.lane}:${e.phase}:${e.generation}`);
    assert.deepEqual(phases(seen.first), ['lan:up:2', 'ble:ble-up:1', 'lan:down:3']);
    assert.deepEqual(phases(seen.late).sort(), ['ble:ble-up:1', 'lan:down:3']);
    assert.deepEqual(seen.late.find((e) => e.type === 'peer-transfer-phase'), { type: 'peer-transfer-phase', peer: 'P', phase: 'negotiating', generation: 4 });
    assert.deepEqual(seen.first.find((e) => e.type === 'transfer-blocked'), { type: 'transfer-blocked', sessionId: 's', reason: 'peer-paused', side: 'peer' });
    assert.equal(seen.registered, 1);
  });

  test('error presentation', async () => {
    const cases = [
      [{ code: 'InvalidArgument', message: 'rate limited: retry in 90 s' }, 'Too many attempts. Try again in 2 minute(s).'],
      [{ code: 'InvalidArgument', message: 'rate limited: retry in 61 s' }, 'Too many attempts. Try again in 2 minute(s).'],
      [{ code: 'InvalidArgument', message: 'rate limited: retry in 59 s' }, 'Too many attempts. Try again in 59s.'],
      [{ code: 'InvalidArgument', message: 'rate limited: retry in 3600 s' }, 'Too many attempts. Try again in about an hour.'],
      [{ code: 'InvalidArgument', message: 'rate limited: retry in 0 s' }, 'Too many attempts. Wait a bit and try again.'],
      [{ code: 'InvalidArgument', message: 'rate limited: retry in 4000 s' }, 'Too many attempts. Wait a bit and try again.'],
      [{ code: 'Transport', message: 'bob is not reachable right now: no route was even tried' }, 'Nothing on this device could reach them. Check Wi-Fi is on — a direct Wi-Fi link needs the radio, not internet — then retry.'],
      [{ code: 'Transport', message: 'connect: refused' }, "Can't reach the internet right now. Check Wi-Fi or mobile data, then try again."],
      [{ code: 'ControlLinkLost', message: 'gone' }, "Can't reach the internet right now. Check Wi-Fi or mobile data, then try again."],
      [{ code: 'Internal', message: '' }, 'Unknown error'],
      [{ code: 'NoAccount' }, 'No account found. Please create or enroll into an account.'],
      [{ code: 'Martian' }, 'Unexpected error: Martian'],
      [{ code: 'Internal', message: 'z'.repeat(300) }, 'z'.repeat(200)],
      [{ code: 'Internal', message: 'Unknown Device' }, 'Still setting this device up. Try again in a moment.'],
      // Digits typed before the other device's offer was heard say so, not that something is not allowed.
      [{ code: 'InvalidArgument', message: 'no enrollment offer matches that code (is the other device showing one?)', errorCode: 'E-1001' }, 'No device showing that code was heard on this network yet. Check the six digits, keep both devices on the same Wi-Fi, and try again. (E-1001)'],
      // The cause a line names goes ahead of its code's family note.
      [{ code: 'Io', message: 'source file changed during transfer (a.bin)', errorCode: 'E-1802' }, 'The file changed while it was being sent. Send it again. (E-1802)'],
      // A code of one cause keeps its own note.
      [{ code: 'Transport', message: 'connection lost: reset', errorCode: 'E-2901' }, 'The connection to the other device was lost. (E-2901)'],
      [{ code: 'Io', message: 'read error', errorCode: 'E-1802' }, 'A file could not be read or saved. (E-1802)'],
      // The receiver's refusal for want of room, as the program words it, both figures.
      [{ code: 'Io', message: 'not enough space on the receiving device: 2.0 KB needed, 1.5 KB free', errorCode: 'E-1802' }, 'not enough space on the receiving device: 2.0 KB needed, 1.5 KB free (E-1802)'],
      [{ code: 'Io', message: 'not enough space on the receiving device' }, "Can't reach the internet right now. Check Wi-Fi or mobile data, then try again."],
    ];
    const got = await page.evaluate((cs) => cs.map(([e]) => window.qv.errors.presentError(e).note), cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
  });

  test('error codes: errorCode, userInfo, a trailing server code, and the download-folder remedy', async () => {
    const r = await page.evaluate(() => {
      const { errors, catalogue } = window.qv;
      const server = catalogue.catalogueRows.find((row) => row.source.startsWith('errcode::account_deleted'));
      const own = catalogue.catalogueRows.find((row) => row.source.startsWith('QvError::'));
      return {
        server,
        own,
        deleted: errors.presentError({ code: 'InvalidArgument', message: `account_deleted [${server.code}]` }),
        ownTrailing: errors.presentError({ code: 'Internal', message: `x [${own.code}]` }),
        folder: errors.presentError({ code: 'Io', message: 'download folder not writable: /x', errorCode: 'E-1804' }),
        userInfo: errors.presentError({ code: 'Io', message: 'x', userInfo: { errorCode: 'E-1804' } }),
        unknownCode: errors.presentError({ code: 'Io', message: 'x', errorCode: 'E-0FFF' }),
        sentinel: catalogue.lookupCode('E-0FFF'),
        where: catalogue.lookupCode('E-1804').where,
        remedy: errors.remedyLabels['choose-download-dir'],
      };
    });
    assert.equal(r.deleted.code, r.server.code);
    assert.equal(r.deleted.note, `${r.server.userNote} (${r.server.code})`);
    assert.equal(r.deleted.fate, 'deleted');
    assert.equal(r.ownTrailing.code, undefined, 'a trailing code counts only when the catalogue marks it a server code');
    assert.equal(r.folder.remedy, 'choose-download-dir');
    assert.match(r.folder.note, / \(E-1804\)$/);
    assert.equal(r.userInfo.code, 'E-1804');
    assert.equal(r.unknownCode.note, `${r.sentinel.note} (E-0FFF)`);
    assert.equal(r.where, 'domain/logic · storage');
    assert.equal(r.remedy, 'Choose another download folder');
  });

  test('blocked reasons, lost links, offer outcomes and declines', async () => {
    const r = await page.evaluate(() => {
      const e = window.qv.errors;
      return {
        wifiSelf: e.blockedMessage('wifi-off', 'this-device', 'Ann'),
        wifiPeer: e.blockedMessage('wifi-off', 'peer', 'Ann'),
        odd: e.blockedMessage('solar-flare', 'sideways'),
        stuck: e.blockedMessage('radio-stuck', 'peer', ''),
        lostSent: e.historyFailureText('E-2901', 'sent', 'boom'),
        lostRecv: e.historyFailureText('E-2901', 'received', 'boom'),
        lostRecvNamed: e.historyFailureText('E-2901', 'received', 'boom', 'Ann'),
        other: e.historyFailureText('E-1804', 'sent', 'boom'),
        peerGone: e.historyFailureText('E-2001', 'sent', 'transport error: signal: peer offline'),
        peerGoneNow: e.presentError({ code: 'Transport', message: 'signal: peer offline', errorCode: 'E-2001' }).note,
        unreachable: e.historyFailureText('E-2001', 'sent', 'peer 0123abcd is not reachable right now (no LAN, BLE, or server route) — the relay reported signal: peer offline'),
        changed: e.historyFailureText('E-1802', 'sent', 'io error: source file changed during transfer (block 0, content no longer matches its manifest hash)'),
        space: e.historyFailureText('E-1802', 'sent', 'not enough space on the receiving device: 2.1 MB needed, 1.0 MB free'),
        senderFailed: e.historyFailureText('E-2001', 'received', 'sender-failed'),
        senderFailedNow: e.presentError({ code: 'Transport', message: 'the sender could not finish the transfer', errorCode: 'E-2001' }).note,
        offers: ['declined', 'receiver_unreachable', 'expired', 'cancelled', 'pending'].map(e.offerOutcomeText),
        declinedLocal: e.declinedText({ code: 'Transport', message: 'the transfer was declined: Local' }),
        declinedPeer: e.declinedText({ code: 'Transport', message: 'the transfer was declined: Peer' }),
        declinedNamed: e.declinedText({ code: 'Transport', message: 'the transfer was declined: Peer' }, 'Ann'),
        notDeclined: e.declinedText({ code: 'Io', message: 'the transfer was declined: Peer' }),
      };
    });
    assert.deepEqual(r.wifiSelf, { text: 'Paused — Wi-Fi is off or not connected. Switch it on or join a network to continue.', action: 'wifi' });
    assert.equal(r.wifiPeer.text, "Paused — waiting for Ann's Wi-Fi.");
    assert.equal(r.odd.text, "Paused — waiting for they. We'll continue as soon as they're ready.");
    assert.equal(r.stuck.text, "Paused — they's Bluetooth is on but their device can't get on the air.");
    assert.equal(r.lostSent, 'Connection lost. Retry continues from where it stopped.');
    assert.equal(r.lostRecv, 'Connection lost. It continues from here when the sender sends again.');
    assert.equal(r.lostRecvNamed, 'Connection lost. It continues from here when Ann sends again.');
    assert.equal(r.other, 'boom');
    // The relay saying the other program is gone reads as the catalogue's line for it.
    assert.equal(r.peerGone, 'The other device is not online. Ask them to open the app, then try again.');
    assert.match(r.peerGoneNow, /^The other device is not online\. Ask them to open the app, then try again\./);
    assert.match(r.unreachable, /^They can't be reached right now/);
    // A record's cause in the catalogue's words, not the core's.
    assert.equal(r.changed, 'The file changed while it was being sent. Send it again.');
    assert.equal(r.space, 'not enough space on the receiving device: 2.1 MB needed, 1.0 MB free');
    // A receive its sender gave up on says so, not "the connection could not be made".
    assert.equal(r.senderFailed, "The sender couldn't finish sending this. It needs to be sent again.");
    assert.match(r.senderFailedNow, /^The sender couldn't finish sending this\. It needs to be sent again\./);
    assert.deepEqual(r.offers, [
      'They declined this transfer.',
      "They can't be reached right now — their device may be off or on another network.",
      'This offer expired before it was answered.',
      'This transfer was cancelled before they answered.',
      'This transfer did not go through.',
    ]);
    assert.equal(r.declinedLocal, 'You declined this transfer.');
    assert.equal(r.declinedPeer, 'The other device declined this transfer.');
    assert.equal(r.declinedNamed, 'Ann declined this transfer.');
    assert.equal(r.notDeclined, undefined);
  });

  test('notifications: only new tags, only while the page is inactive', async () => {
    const posted = await page.evaluate(async () => {
      const { notify, store } = window.qv;
      window.__answers.os_notify = null;
      window.__calls.length = 0;
      let active = false;
      const t = store.newTransfersStore();
      const m = store.newMailboxStore();
      t.update((s) => ({ ...s, offers: [{ id: 'old', sender: 'Ann', fileCount: 1, totalBytes: 10, status: 'pending' }] }));
      notify.startNotifications(t, m, () => active);
      t.update((s) => ({ ...s, offers: [...s.offers, { id: 'new', sender: '', fileCount: 2, totalBytes: 2048, status: 'pending' }] }));
      active = true;
      m.set({ inbox: [{ id: 'm1', from: 'Bo', summary: 'a.txt' }], shares: [] });
      active = false;
      t.update((s) => ({ ...s, history: [{ key: 'h1', direction: 'received', ok: false, status: 'failed', peer: 'Cy' }, { key: 'h2', direction: 'received', ok: false, declinedBy: 'local', status: 'declined', peer: 'Cy' }] }));
      t.update((s) => ({ ...s, history: [{ key: 'h1', direction: 'received', ok: true, status: 'completed', peer: 'Cy', summary: 's' }] }));
      m.set({ inbox: [{ id: 'm1', from: 'Bo', summary: 'a.txt' }, { id: 'm2', from: 'Bo', summary: 'b.txt' }], shares: [] });
      await new Promise((r) => setTimeout(r, 0));
      return window.__calls.filter((c) => c.cmd === 'os_notify').map((c) => c.args);
    });
    assert.deepEqual(posted, [
      { kind: 'offer', tag: 'offer:new', title: 'Someone', body: 'Wants to send 2 files · 2.0 KB' },
      { kind: 'transfer-failed', tag: 'transfer:h1', title: 'Transfer from Cy failed', body: 'It stopped before everything arrived.' },
      { kind: 'mailbox', tag: 'mailbox:m2', title: 'New file waiting', body: 'From Bo · b.txt' },
    ]);
  });

  test('a command the program lacks is refused as unknown, and its feature switches off', async () => {
    const r = await page.evaluate(async () => {
      const { bridge, notify, store } = window.qv;
      // An older program, without the notification command.
      window.__answers.os_notify = { reject: { code: 'Internal', message: 'Command os_notify not found', errorCode: null } };
      const refusal = (cmd) => window.__QV__.invoke(cmd, {}).then(() => null, (e) => e);
      const lacking = await refusal('os_notify');
      const present = await refusal('list_devices');
      window.__calls.length = 0;
      const t = store.newTransfersStore();
      notify.startNotifications(t, store.newMailboxStore(), () => false);
      const offer = (id) => ({ id, sender: 'Ann', fileCount: 1, totalBytes: 1, status: 'pending' });
      for (const ids of [['a'], ['a', 'b']]) {
        t.update((s) => ({ ...s, offers: ids.map(offer) }));
        await new Promise((res) => setTimeout(res, 0));
      }
      return {
        lacking,
        lackingUnsupported: bridge.isUnsupportedCommand(lacking),
        presentUnsupported: bridge.isUnsupportedCommand(present),
        posts: window.__calls.filter((c) => c.cmd === 'os_notify').length,
      };
    });
    assert.deepEqual(r.lacking, { code: 'Internal', message: 'Command os_notify not found', errorCode: null });
    assert.equal(r.lackingUnsupported, true);
    assert.equal(r.presentUnsupported, false, 'a command the program has is not taken for a missing one');
    assert.equal(r.posts, 1, 'no notification is posted after the program said it has no os_notify');
  });

  test('error boundary shows the failure and a reload button, and journals the crash', async () => {
    const r = await page.evaluate(async () => {
      window.qv.journal.setJournal(true, 'info');
      window.__calls.length = 0;
      const root = window.qvRenderCrash('kaboom');
      await new Promise((res) => setTimeout(res, 0));
      const crash = window.__calls.find((c) => c.cmd === 'error_journal_append' && c.args.level === 'crash');
      return { text: root.innerText, button: root.querySelector('button')?.textContent, crash: crash?.args, mark: localStorage.getItem('qv.crashed') };
    });
    assert.equal(r.mark, '1', 'the crash is remembered for the next start');
    assert.match(r.text, /Something went wrong\.\s+kaboom/);
    assert.equal(r.button, 'Reload');
    assert.equal(r.crash.tag, 'ui');
    assert.match(r.crash.message, /^render crash: Error: kaboom \| /);
  });

  test('a confirmation that cannot be shown becomes a notice', async () => {
    const r = await page.evaluate(async () => {
      window.__dialogs.length = 0;
      const real = window.__QV__.message;
      let n = 0;
      window.__QV__.message = (text, opts) => (n++ === 0 ? Promise.reject({ message: 'no display' }) : real(text, opts));
      const ok = await window.qv.dialogs.confirm('Delete?', 'Really?', 'Delete');
      window.__QV__.message = real;
      const good = await window.qv.dialogs.confirm('Delete?', 'Really?', 'Delete');
      return { ok, good, dialogs: window.__dialogs };
    });
    assert.equal(r.ok, false);
    assert.deepEqual(r.dialogs[0], { text: 'Could not ask for confirmation. no display', title: 'Delete?', kind: 'error', okLabel: 'OK' });
    assert.deepEqual(r.dialogs[1], { text: 'Really?', title: 'Delete?', kind: 'warning', okLabel: 'Delete', cancelLabel: 'Cancel' });
  });
});

describe('journal probes', () => {
  test('with the journal commands, failures and screen changes are journaled; without them nothing is', async () => {
    const withJournal = answers("error_journal_path: '/j', journal_level: 'debug', error_journal_append: null, read_file_meta: {}");
    const { page, context } = await openPage(env.browser, { answers: withJournal });
    await page.getByTestId('welcome').waitFor();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'journal_level'));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    await page.evaluate(() => {
      console.error('[send] failed:', 'x'.repeat(300));
      window.__drop(['/a']);
    });
    await page.locator('[data-route="/transfer/recipient"]').waitFor();
    const lines = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'error_journal_append').map((c) => c.args));
    const failure = lines.find((l) => l.level === 'error' && l.message.startsWith('[send] failed:: '));
    assert.ok(failure, JSON.stringify(lines));
    assert.equal(Array.from(failure.message).length, '[send] failed:: '.length + 200);
    assert.ok(failure.message.endsWith('…'));
    assert.ok(lines.some((l) => l.tag === 'nav' && l.message === '/transfer/recipient'));
    assert.ok(lines.some((l) => l.tag === 'ffi::call' && l.message === 'read_file_meta(localPath: str(2), blockSize: 0)'));
    await context.close();

    const bare = await openPage(env.browser, { answers: answers('error_journal_append: null') });
    await bare.page.getByTestId('welcome').waitFor();
    await bare.page.evaluate(() => console.error('[send] failed:', 'x'));
    assert.equal(await bare.page.evaluate(() => window.__calls.filter((c) => c.cmd === 'error_journal_append').length), 0);
    await bare.context.close();
  });
});

describe('a core that cannot open', () => {
  test('shows the presented error and nothing else', async () => {
    const refusal = "new_core: { reject: { code: 'Io', message: 'io error: mkdir /x/com.quorvane.app: Not a directory', errorCode: null } }";
    const { page, context } = await openPage(env.browser, { answers: `{ ${refusal}, has_account: false, account_state: 'NoAccount', app_pin_set: false }` });
    await page.getByTestId('core-failure').waitFor();
    assert.match(await page.getByTestId('core-failure').textContent(), /quorvane could not start/);
    assert.match(await page.getByTestId('core-failure').textContent(), /Not a directory/);
    assert.equal(await page.getByTestId('welcome').count(), 0);
    await context.close();
  });
});
