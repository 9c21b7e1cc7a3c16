// The frame and the screens, rendered straight from the stores.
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

async function app({ mode = 'account', pin = false, width = 980, height = 720, answers = '{}', popup = false, clockEnv = null } = {}) {
  const opened = await openPage((clockEnv ?? env).browser, { logic: true, answers, clock: clockEnv ? { time: 1_700_000_000_000 } : null });
  await opened.page.setViewportSize({ width, height });
  await opened.page.evaluate(
    ([m, p, pop]) => {
      const { stores } = window.qv;
      stores.account.update((a) => ({ ...a, mode: m, hasAccount: m === 'account', serverConnected: true }));
      stores.settings.update((s) => ({ ...s, appPinSet: p }));
      window.qvRenderApp(pop);
    },
    [mode, pin, popup],
  );
  // effects run on timers, which a fake clock holds until it is moved
  if (clockEnv) await opened.page.clock.runFor(100);
  return opened;
}

const push = (page, route, params = {}) => page.evaluate(([r, p]) => window.qv.navigator.nav.push(r, p), [route, params]);

describe('layout and gates', () => {
  test('a rail of 224 px at 900 px and wider, else a bar of 62 px', async () => {
    for (const [width, id, prop, want] of [
      [980, 'rail', 'width', 224],
      [900, 'rail', 'width', 224],
      [899, 'tab-bar', 'height', 62],
      [420, 'tab-bar', 'height', 62],
    ]) {
      const { page, context } = await app({ width, height: 560 });
      const box = await page.getByTestId(id).boundingBox();
      assert.equal(Math.round(box[prop]), want, `${width}`);
      await context.close();
    }
  });

  test('guest mode hides the account tabs and gates account routes with their texts', async () => {
    const { page, context } = await app({ mode: 'guest' });
    assert.deepEqual(await page.locator('.qv-tab').allTextContents(), ['Home', 'Activity', 'Settings']);
    const cases = [
      ['/groups/detail', 'An account lets you make a group and send to everyone in it at once.'],
      ['/clipboard/ios', 'An account shares one clipboard across the devices you sign in on.'],
      ['/friends/add', 'An account lets you add friends and send to them by name.'],
      ['/settings/devices', 'An account is what links your devices together.'],
      ['/settings/recovery-phrase', 'An account comes with a recovery phrase that gets you back in on a new device.'],
      ['/settings/delete-account', 'There is no account on this device to delete.'],
      ['/transfer/share', 'An account lets you put files behind a link anyone can open.'],
    ];
    for (const [route, text] of cases) {
      await push(page, route);
      const gate = page.getByTestId('needs-account');
      assert.equal(await gate.locator('.qv-title').textContent(), 'Needs an account');
      assert.ok((await gate.textContent()).includes(text), route);
      assert.equal(await gate.getByText('Go back').count(), 1);
    }
    await context.close();
  });

  test('every route shows its screen', async () => {
    const { page, context } = await app();
    const routes = await page.evaluate(() => Object.keys(window.qv.routes.ROUTES));
    assert.ok(routes.length >= 50);
    const missing = [];
    for (const r of routes) {
      await push(page, r);
      const shown = await page.locator(`.qv-app[data-route="${r}"] section.qv-page`).count();
      if (shown === 0 || (await page.getByTestId('unregistered').count()) > 0) missing.push(r);
    }
    assert.deepEqual(missing, []);
    await push(page, '/no/such');
    assert.equal(await page.getByTestId('unregistered').textContent(), '/no/suchnot registered yet');
    await context.close();
  });
});

describe('app lock', () => {
  test('starting, wrong PIN, lock-outs and the unlock', async () => {
    const { page, context } = await app({ pin: null });
    assert.equal(await page.getByTestId('starting').textContent(), 'STARTING…');
    await page.evaluate(() => window.qv.stores.settings.update((s) => ({ ...s, appPinSet: true })));
    await page.getByTestId('app-lock').waitFor();
    const cases = [
      ['false', 'Wrong PIN.'],
      ["{ reject: { code: 'InvalidArgument', message: 'app-pin-locked: too many tries, retry in 12 s' } }", 'Too many attempts. Try again in 12s.'],
    ];
    for (const [answer, text] of cases) {
      await page.evaluate((a) => (window.__answers.verify_app_pin = eval(`(${a})`)), answer);
      await page.getByLabel('App PIN').fill('1234');
      await page.getByRole('button', { name: 'Unlock' }).click();
      assert.equal(await page.getByTestId('lock-message').textContent(), text);
    }
    assert.equal(await page.getByRole('button', { name: 'Unlock' }).isDisabled(), true, 'a lock-out blocks further tries');
    await context.close();

    const second = await app({ pin: true });
    await second.page.evaluate(() => (window.__answers.verify_app_pin = { reject: { code: 'InvalidArgument', message: 'app-pin-locked:' } }));
    await second.page.getByLabel('App PIN').fill('1');
    await second.page.getByRole('button', { name: 'Unlock' }).click();
    assert.equal(await second.page.getByTestId('lock-message').textContent(), 'Too many attempts. Try again in 60s.');
    await second.context.close();
  });

  test('with auto-lock 0, away for 59 s stays open and 60 s locks', async () => {
    const own = await launch();
    const { page } = await app({ pin: true, clockEnv: own, answers: '{ verify_app_pin: true }' });
    await page.evaluate(() => window.qv.stores.settings.update((s) => ({ ...s, autoLockMinutes: 0 })));
    await page.getByLabel('App PIN').fill('1234');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.clock.runFor(100);
    await page.getByTestId('home').waitFor();
    const away = async (ms) => {
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await page.clock.runFor(ms);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.clock.runFor(100);
    };
    await away(59_000);
    assert.equal(await page.getByTestId('app-lock').count(), 0);
    await away(60_000);
    await page.getByTestId('app-lock').waitFor();
    await own.close();
  });
});

describe('transfer screens', () => {
  test('the incoming card names the offered files: three, then how many more', async () => {
    const { page, context } = await app();
    const names = [];
    for (const files of [['holiday.bin'], ['a', 'b', 'c'], ['a', 'b', 'c', 'd', 'e']]) {
      await page.evaluate((f) => {
        const { stores, transfers } = window.qv;
        const offer = transfers.offerFromEvent({ offer_id: 'o1', from_account: 'a'.repeat(64), from_display_name: 'Ann', files: f.map((name) => ({ name, size: 1 })), total_size: f.length });
        stores.transfers.update((t) => ({ ...t, offers: [offer] }));
      }, files);
      names.push(await page.locator('[data-testid="incoming-offers"] [data-testid="offer-files"]').textContent());
    }
    assert.deepEqual(names, ['holiday.bin', 'a, b, c', 'a, b, c and 2 more']);
    await context.close();
  });

  test('progress: items, confirming, resume offset, and E-1902 hides Retry', async () => {
    const { page, context } = await app({ answers: '{ get_committed_offset: { committed_offset: 4194304 }, pause_transfer: null }' });
    await page.evaluate(() => {
      const { stores, transfers } = window.qv;
      const items = [{ key: 'f1', name: 'a.bin', size: 8388608, status: 'transferring', offset: 0 }, { key: 'f2', name: 'b.bin', size: 10, status: 'queued', offset: 0 }];
      stores.transfers.update((t) => ({ ...t, active: [transfers.newRow({ id: 's1', sessionId: 's1', direction: 'sent', peer: 'Desk', items, pausable: true })] }));
      window.qv.navigator.nav.push('/transfer/progress', { id: 's1' });
    });
    const title = () => page.locator('[data-testid="progress"] .qv-title').textContent();
    assert.equal(await title(), 'Sending 2 items');
    assert.equal(await page.locator('[data-testid="progress"] .qv-kicker').first().textContent(), 'TRANSFERRING TO DESK');
    await page.evaluate(() => window.qv.stores.transfers.update((t) => ({ ...t, active: t.active.map((r) => ({ ...r, sentBytes: r.totalBytes })) })));
    assert.equal(await title(), 'Confirming…');
    await page.getByTestId('pause').click();
    await page.getByTestId('paused-banner').waitFor();
    assert.equal(await page.getByTestId('resumes-at').textContent(), 'RESUMES AT 4.0 MB · CONFIRMED BY THEM');
    const failWith = (code) => page.evaluate((c) => window.qv.stores.transfers.update((t) => ({ ...t, active: t.active.map((r) => ({ ...r, state: 'failed', failureCode: c, error: 'x' })) })), code);
    await failWith('E-2901');
    assert.equal(await page.getByTestId('retry').count(), 1);
    await failWith('E-1902');
    assert.equal(await page.getByTestId('retry').count(), 0);
    assert.equal(await page.getByText('Send again').count(), 1);
    // Once the history records the failed send its row is gone; the record's screen still offers Retry.
    const recordWith = (code) => page.evaluate((c) => window.qv.stores.transfers.update((t) => ({ ...t, active: [], history: [{ key: 's1', direction: 'sent', ok: false, status: 'failed', failureCode: c, error: 'x', peer: 'Desk', files: [] }] })), code);
    await recordWith('E-2901');
    assert.equal(await page.locator('[data-testid="progress"] .qv-kicker').first().textContent(), 'TRANSFER FAILED · TO DESK');
    assert.equal(await page.getByTestId('retry').count(), 1);
    await recordWith('E-1902');
    assert.equal(await page.getByTestId('retry').count(), 0);
    // A cancel the history has recorded still reads as a cancel, by whom it was.
    for (const [by, text] of [['peer', 'Desk cancelled the transfer.'], ['local', 'You cancelled this transfer.']]) {
      await page.evaluate((b) => window.qv.stores.transfers.update((t) => ({ ...t, active: [], history: [{ key: 's1', direction: 'received', ok: false, status: 'cancelled', cancelledBy: b, error: '', peer: 'Desk', files: [] }] })), by);
      assert.equal(await page.locator('[data-testid="progress"] .qv-kicker').first().textContent(), 'TRANSFER CANCELLED');
      assert.equal(await page.locator('[data-testid="progress"] .qv-title').textContent(), text);
    }
    await context.close();
  });

  test("an Activity record offers Retry for a retryable failed send (the progress screen's call) and a send to its peer", async () => {
    const { page, context } = await app({ answers: "{ retry_send: { sessionId: 's2', files: [{ fileId: 'f1', name: 'a.bin', size: 8 }] } }" });
    const open = (rec, devices) =>
      page.evaluate(([r, d]) => {
        const { stores, navigator } = window.qv;
        stores.devices.set(d);
        stores.transfers.update((t) => ({ ...t, active: [], history: [{ key: 's1', peer: 'Desk', peerDeviceId: 'dev-desk', peerAccount: 'acc', files: [], error: 'x', ...r }] }));
        navigator.nav.reset();
        navigator.nav.push('/activity/detail', { key: 's1' });
      }, [rec, devices]);
    const desk = { key: 'k-desk', deviceId: 'dev-desk', account: 'acc', name: 'Desk', isSelf: false, paired: true, kind: 'paired' };
    const other = { ...desk, key: 'k-lap', deviceId: 'dev-lap', name: 'Laptop' };
    const failedSend = { direction: 'sent', ok: false, status: 'failed', failureCode: 'E-2901' };
    for (const [rec, devices, retry, sendTo, why] of [
      [failedSend, [desk], 1, 1, 'a failed send'],
      [{ ...failedSend, failureCode: 'E-1902' }, [desk], 0, 1, 'nothing left to retry'],
      [{ ...failedSend, direction: 'received' }, [desk], 0, 1, 'a failed receive'],
      [{ direction: 'sent', ok: true, status: 'completed', error: '', failureCode: '' }, [desk], 0, 1, 'a delivered send'],
      [{ ...failedSend, status: 'cancelled', cancelledBy: 'local' }, [desk], 0, 1, 'a cancel'],
      [{ ...failedSend, peerDeviceId: 'gone' }, [other], 1, 1, "another device of the peer's account"],
      [{ ...failedSend, peerDeviceId: 'gone', peerAccount: 'gone' }, [other], 1, 0, 'a peer no longer listed'],
    ]) {
      await open(rec, devices);
      await page.getByTestId('activity-detail').waitFor();
      assert.equal(await page.getByTestId('retry').count(), retry, why);
      assert.equal(await page.getByTestId('send-to-peer').count(), sendTo, why);
    }
    // "Send files to <peer>" picks that device and opens compose.
    await open(failedSend, [desk]);
    assert.equal(await page.getByTestId('send-to-peer').textContent(), 'Send files to Desk');
    assert.equal(await page.getByText('The files above are not kept — you pick them again.').count(), 1);
    await page.getByTestId('send-to-peer').click();
    assert.equal(await page.getByTestId('recipient-card').textContent(), 'Desk');
    // Retry asks the one retry command with the record's session and opens the new transfer.
    await open(failedSend, [desk]);
    await page.getByTestId('retry').click();
    await page.getByTestId('progress').waitFor();
    const r = await page.evaluate(() => ({
      calls: window.__calls.filter((c) => c.cmd === 'retry_send').map((c) => c.args),
      row: window.qv.stores.transfers.get().active.find((x) => x.id === 's2')?.peer,
    }));
    assert.deepEqual(r, { calls: [{ sessionId: 's1' }], row: 'Desk' });
    await context.close();
  });

  test("Retry of an accepted offer's record opens the offer's row, which follows the session the offer opens", async () => {
    const { page, context } = await app({ answers: "{ retry_send: { sessionId: '', offerId: 'o1', files: [{ fileId: 'f1', name: 'a.bin', size: 8 }] } }" });
    await page.evaluate(() => {
      const { stores, navigator } = window.qv;
      stores.transfers.update((t) => ({ ...t, active: [], history: [{ key: 's1', direction: 'sent', ok: false, status: 'failed', failureCode: 'E-2901', error: 'x', peer: 'Bob', peerDeviceId: 'dev-bob', files: [{ name: 'a.bin', size: 8 }] }] }));
      stores.prompts.update((p) => ({ ...p, fallback: { offerId: 'o1', peerAccount: 'acc-bob' } }));
      navigator.nav.reset();
      navigator.nav.push('/activity/detail', { key: 's1' });
    });
    await page.getByTestId('retry').click();
    await page.getByTestId('progress').waitFor();
    const rowOf = () => page.evaluate(() => {
      const r = window.qv.stores.transfers.get().active.find((x) => x.id === 'o1');
      return r && { isOffer: r.isOffer, peer: r.peer, state: r.state, items: r.items.map((f) => f.key), sessionId: r.sessionId };
    });
    assert.deepEqual(await rowOf(), { isOffer: true, peer: 'Bob', state: 'running', items: ['f1'], sessionId: '' });
    assert.equal(await page.evaluate(() => window.qv.stores.prompts.get().fallback), null, "the offer's could-not-deliver prompt stayed up");
    // The offer's session starts: the row takes its progress.
    await page.evaluate(() => {
      const { stores, transfers } = window.qv;
      stores.transfers.update((t) => ({ ...t, active: transfers.applyTransferEvent(t.active, 'onOfferSessionStarted', { offer_id: 'o1', session_id: 's9' }) }));
      stores.transfers.update((t) => ({ ...t, active: transfers.applyTransferEvent(t.active, 'onFileCompleted', { sessionId: 's9', fileId: 'f1' }) }));
    });
    assert.deepEqual(await rowOf(), { isOffer: true, peer: 'Bob', state: 'complete', items: ['f1'], sessionId: 's9' });
    await context.close();
  });

  test('a mailbox item downloaded from its record says so, though the fetch took it out of the mailbox', async () => {
    const { page, context } = await app({ answers: "{ fetch_mailbox_item: { saved_path: '/d/a.bin', filename: 'a.bin' }, list_mailbox_batches: [], share_list: [] }" });
    await page.evaluate(() => {
      const { stores, navigator } = window.qv;
      stores.mailbox.update((m) => ({ ...m, inbox: [{ id: 'i1', fileCount: 1, fromAccount: 'acc', from: 'Alice', summary: '4 B', expiresAt: 0, sizeBytes: 4 }] }));
      navigator.nav.push('/activity/detail', { key: 'i1', mailbox: true });
    });
    await page.getByText('Download to this device').click();
    await page.getByText('Downloaded — Saved to Downloads.').waitFor();
    assert.equal(await page.getByText('RECORD NO LONGER AVAILABLE').count(), 0);
    assert.equal(await page.evaluate(() => window.qv.stores.mailbox.get().inbox.length), 0);
    await context.close();
  });

  test('progress shows one state at a time, and a finished receive says where its files are', async () => {
    const { page, context } = await app();
    const show = (row) =>
      page.evaluate((r) => {
        const { stores, transfers, navigator } = window.qv;
        stores.transfers.update((t) => ({ ...t, active: [transfers.newRow({ id: 's1', sessionId: 's1', peer: 'Desk', ...r })], history: [] }));
        navigator.nav.reset();
        navigator.nav.push('/transfer/progress', { id: 's1' });
      }, row);
    const text = async (id) => ((await page.getByTestId(id).count()) ? page.getByTestId(id).textContent() : null);
    const details = () => page.locator('[data-testid="progress"] .qv-row-detail').allTextContents();
    const files = [{ key: 'f1', name: 'a.bin', size: 5, status: 'done', offset: 5 }, { key: 'f2', name: 'b.bin', size: 5, status: 'transferring', offset: 1 }, { key: 'f3', name: 'c.bin', size: 5, status: 'queued', offset: 0 }];
    // A send that failed while its path was being mended: the failure alone, no file still waiting.
    await show({ direction: 'sent', state: 'failed', error: 'The connection was lost.', pathDropped: true, blocked: { reason: 'peer-away', side: 'peer' }, items: files });
    assert.equal(await text('failure-text'), 'The connection was lost.');
    assert.equal(await text('path-dropped'), null);
    assert.equal(await page.locator('.qv-banner').count(), 0);
    assert.deepEqual(await details(), ['Done', 'Not sent', 'Not sent']);
    // Running, the same row shows its mend and its waiting files.
    await show({ direction: 'sent', state: 'running', pathDropped: true, items: files });
    assert.equal(await text('path-dropped'), 'Connection issue — fixing it, retrying…');
    assert.deepEqual(await details(), ['Done', 'Transferring', 'Queued']);
    await show({ direction: 'received', state: 'failed', error: 'x', items: files });
    assert.deepEqual(await details(), ['Done', 'Not received', 'Not received']);
    // A finished receive names the folder its files went to, and opens it.
    await show({ direction: 'received', state: 'complete', items: [{ key: 'f1', name: 'a.bin', size: 5, status: 'done', offset: 5, savedPath: '/home/u/Downloads/a.bin' }] });
    assert.equal(await text('saved-where'), 'Saved in /home/u/Downloads');
    await page.getByTestId('show-in-folder').click();
    // Once the history holds it, its record still says where.
    await page.evaluate(() => window.qv.stores.transfers.update((t) => ({ ...t, active: [], history: [{ key: 's1', direction: 'received', ok: true, status: 'completed', error: '', peer: 'Desk', files: [{ name: 'a.bin', size: 5, status: 'done', savedPath: '/srv/in/a.bin' }] }] })));
    assert.equal(await text('saved-where'), 'Saved in /srv/in');
    // And so does its Activity record.
    await page.evaluate(() => (window.qv.navigator.nav.reset(), window.qv.navigator.nav.push('/activity/detail', { key: 's1' })));
    await page.getByTestId('activity-detail').waitFor();
    assert.equal(await text('saved-where'), 'Saved in /srv/in');
    const calls = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'reveal_in_folder').map((c) => c.args));
    assert.deepEqual(calls, [{ path: '/home/u/Downloads/a.bin' }]);
    await context.close();
  });

  test('activity: every ending has its own mark and words, and a paired peer is named, not shown as hex', async () => {
    const history = [
      { id: 'a', peer_device_id: '00842e82aa', direction: 'send', status: 'completed', files: [] },
      { id: 'b', peer_device_id: '00842e82aa', direction: 'send', status: 'failed', failure_reason: 'x', files: [] },
    ];
    const { page, context } = await app({ answers: `{ list_transfer_history: ${JSON.stringify(history)} }` });
    await page.evaluate(async () => {
      const { stores, refresh, navigator } = window.qv;
      // A paired device is in no roster: the device list has its name.
      stores.unifiedRows.set([{ key: 'k', tier: 'stranger', device_id: '00842e82aa', display_name: 'Kitchen laptop', paired: true }]);
      await refresh.refreshHistory();
      navigator.nav.push('/(tabs)/activity');
    });
    await page.getByTestId('history-row').first().waitFor();
    const rows = await page.getByTestId('history-row').evaluateAll((els) => els.map((e) => [e.getAttribute('data-outcome'), e.querySelector('.qv-outcome-mark')?.textContent, e.querySelector('.qv-row-label')?.textContent, e.querySelector('[data-testid="outcome"]')?.textContent]));
    assert.deepEqual(rows, [
      ['delivered', '✓', 'To Kitchen laptop', 'Delivered'],
      ['failed', '✕', 'To Kitchen laptop', 'Not sent'],
    ]);
    await context.close();
  });

  test('a quick text stops at 2,000 characters', async () => {
    const { page, context } = await app();
    await push(page, '/transfer/text');
    await page.getByTestId('quick-text').fill('x'.repeat(2001));
    assert.equal((await page.getByTestId('quick-text').inputValue()).length, 2000);
    assert.equal(await page.getByTestId('text-counter').textContent(), '2000/2000');
    await page.getByTestId('quick-text').fill('');
    assert.equal(await page.getByTestId('send-button').isDisabled(), true);
    await context.close();
  });

  test('twenty nearby requests wait; older ones are counted as dropped', async () => {
    const { page, context } = await app();
    const r = await page.evaluate(async () => {
      window.qv.wiring.startPromptWiring(true);
      for (let i = 0; i < 50; i++) await Promise.resolve();
      for (let i = 0; i < 25; i++) window.__fire('onIncomingNearbySession', { session: { sessionId: `s${i}`, sender_name: 'Ann' }, files: [{ fileId: 'f', name: 'a', size: 1 }] });
      const q = window.qv.stores.nearbyRequests.get();
      return { n: q.waiting.length, dropped: q.droppedCount, first: q.waiting[0].sessionId };
    });
    assert.deepEqual(r, { n: 20, dropped: 5, first: 's5' });
    await page.getByText('Incoming transfer from a nearby device').waitFor();
    await context.close();
  });
});

describe('guided tours', () => {
  const card = (page) => page.getByTestId('guide').count();
  const flags = (page) => page.evaluate(() => window.qv.stores.uiFlags.get());

  test('intro, steps over real controls, hide for now, and the progress kept in the ui flags', async () => {
    const { page, context } = await app();
    assert.equal(await page.getByTestId('guide').locator('.qv-title').textContent(), 'Welcome to Home');
    await page.getByTestId('guide-continue').click();
    assert.equal(await page.getByTestId('guide-step').textContent(), 'Step 1 of 3, The radar');
    // The mark moves with the step a render later: waited for, not read at once.
    const radarMarked = (on) =>
      page.waitForFunction((want) => document.querySelector('[data-testid=radar]')?.classList.contains('qv-guide-target') === want, on);
    await radarMarked(true);
    await page.getByTestId('guide-next').click();
    assert.equal(await page.getByTestId('guide-step').textContent(), 'Step 2 of 3, Your devices');
    await radarMarked(false);
    await page.getByTestId('guide-hide').click();
    assert.equal(await card(page), 0);
    await push(page, '/(tabs)/activity');
    await push(page, '/(tabs)');
    assert.equal(await card(page), 0, 'a hidden guide stays hidden until the app starts again');
    const f = await flags(page);
    assert.deepEqual([f['guide.home.seen-0'], f['guide.home.seen-1'], f['guide.home.done']], [true, true, undefined]);
    await context.close();
  });

  test('a later start resumes after the last step reached; Done, Skip guide and Turn off all guides end it', async () => {
    for (const [button, flag] of [
      ['guide-next', 'guide.home.done'],
      ['guide-skip', 'guide.home.done'],
      ['guide-off', 'guides.off'],
    ]) {
      const { page, context } = await app();
      await page.evaluate(() => window.qv.stores.uiFlags.set({ 'guide.home.seen-0': true, 'guide.home.seen-1': true }));
      assert.equal(await page.getByTestId('guide-step').textContent(), 'Step 3 of 3, Activity', button);
      assert.equal(await page.getByTestId('guide-next').textContent(), 'Done');
      await page.getByTestId(button).click();
      assert.equal(await card(page), 0, button);
      assert.equal((await flags(page))[flag], true, button);
      await push(page, '/(tabs)/activity');
      assert.equal(await card(page), button === 'guide-off' ? 0 : 1, `${button}: the next screen's own tour`);
      await context.close();
    }
  });

  test('every guide walks from its intro to its last step and ends without a page error', async () => {
    const { page, context, problems } = await app();
    const tours = await page.evaluate(() => window.qv.tours.TOURS.map((t) => ({ id: t.id, route: t.route, steps: t.steps.length })));
    assert.ok(tours.length > 0);
    for (const t of tours) {
      await push(page, t.route);
      await page.getByTestId('guide-continue').click();
      for (let i = 1; i <= t.steps; i++) {
        assert.match(await page.getByTestId('guide-step').textContent(), new RegExp(`^Step ${i} of ${t.steps}, `), t.id);
        await page.getByTestId('guide-next').click();
      }
      assert.equal(await card(page), 0, t.id);
      assert.equal((await flags(page))[`guide.${t.id}.done`], true, t.id);
    }
    // the step flags are written by effects after the paint
    await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0))));
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a passing notice shown while the card is open wraps whole inside the content area, clear of the card, whose buttons stay clickable', async () => {
    const text = 'Not received from host-a: The sender couldn\'t finish sending this. It needs to send it again from the start, once the file stops changing.';
    const own = await launch(); // a clock that stands still: the notice stays up while it is measured
    try {
      for (const [width, height, phase] of [
        [960, 1000, 'intro'], // the window of the new-user trial
        [960, 1000, 'step'],
        [1400, 800, 'step'], // room for both side by side
        [899, 720, 'intro'], // the tab bar
        [420, 720, 'step'],
      ]) {
        const at = `${width}x${height} ${phase}`;
        const { page, context } = await app({ width, height, clockEnv: own });
        if (phase === 'step') await page.getByTestId('guide-continue').click();
        await page.evaluate((t) => window.qv.stores.notices.update((n) => ({ ...n, toast: t })), text);
        const m = await page.evaluate(() => {
          const box = (el) => el && el.getBoundingClientRect().toJSON();
          const toast = document.querySelector('.qv-toast');
          const button = document.querySelector('[data-testid=guide-continue],[data-testid=guide-next]');
          const b = box(button);
          const hit = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
          return {
            toast: box(toast),
            guide: box(document.querySelector('[data-testid=guide]')),
            rail: box(document.querySelector('[data-testid=rail]')),
            bar: box(document.querySelector('[data-testid=tab-bar]')),
            clipped: toast.scrollWidth > toast.clientWidth || toast.scrollHeight > toast.clientHeight,
            buttonHit: button.contains(hit),
          };
        });
        const { toast: t, guide: g } = m;
        assert.equal(await page.locator('.qv-toast').textContent(), text, at);
        assert.equal(m.clipped, false, `${at}: the notice is cut`);
        assert.ok(t.left >= (m.rail ? m.rail.right : 0) && t.right <= width, `${at}: the notice leaves the content area sideways`);
        assert.ok(t.top >= 0 && t.bottom <= (m.bar ? m.bar.top : height), `${at}: the notice leaves the content area`);
        const apart = t.right <= g.left || g.right <= t.left || t.bottom <= g.top || g.bottom <= t.top;
        assert.ok(apart, `${at}: the card covers the notice ${JSON.stringify(m)}`);
        assert.ok(g.bottom <= (m.bar ? m.bar.top : height), `${at}: the card covers the tab bar`);
        assert.equal(m.buttonHit, true, `${at}: the card's button is covered`);
        await page.getByTestId(phase === 'intro' ? 'guide-continue' : 'guide-next').click();
        await page.getByTestId('guide-step').waitFor();
        await context.close();
      }
    } finally {
      await own.close();
    }
  });

  test('"Later" puts a tour off; a popup and the onboarding show none', async () => {
    const { page, context } = await app();
    await page.getByTestId('guide-later').click();
    assert.equal(await card(page), 0);
    await context.close();
    const pop = await app({ popup: true });
    assert.equal(await card(pop.page), 0);
    await pop.context.close();
    const guest = await app({ mode: 'undecided' });
    assert.equal(await card(guest.page), 0);
    await guest.context.close();
  });
});

describe('commands the program lacks', () => {
  const lackingAnswer = (cmd) => `{ reject: { code: 'Internal', message: 'Command ${cmd} not found', errorCode: null } }`;
  const noDeveloperText = async (page) => {
    const text = await page.locator('body').innerText();
    assert.doesNotMatch(text, /not found|Command /, 'no developer text on the screen');
  };

  test('each failed feature turns off on the spot, with a plain line in place of the program text', async () => {
    const cases = [
      // [route, the command that fails, the control that uses it, the screen that loses its entry, that entry's text]
      ['/auth/signin', 'create_account', 'Continue', '/auth/welcome', 'Create an account'],
      ['/auth/recover', 'request_recovery_otp', 'Send me a code', '/auth/existing', 'Recover with my recovery phrase'],
      ['/auth/reset', 'request_reset_code', 'Send me a code', '/auth/existing', 'Reset my account'],
      ['/transfer/text', 'stage_text', 'Send', '/transfer/compose', 'Quick text'],
    ];
    for (const [route, cmd, control, entry, entryText] of cases) {
      const mode = route.startsWith('/auth/') ? 'undecided' : 'guest';
      const { page, context } = await app({ mode, answers: `{ account_state: 'NoAccount', share_list: [], ${cmd}: ${lackingAnswer(cmd)} }` });
      await page.evaluate(() => {
        const row = { key: 'k1', kind: 'own', deviceId: 'd'.repeat(64), name: 'Desk', online: true };
        window.qv.stores.selection.set({ targets: [row], quickSharePeer: '' });
      });
      await push(page, entry);
      assert.equal(await page.getByText(entryText, { exact: true }).count(), 1, `${cmd}: the entry shows while the program may have it`);
      await push(page, route);
      if (cmd === 'stage_text') await page.getByTestId('quick-text').fill('hello');
      await page.getByText(control, { exact: true }).click();
      await page.getByTestId('unavailable').waitFor();
      await noDeveloperText(page);
      await push(page, entry);
      assert.equal(await page.getByText(entryText, { exact: true }).count(), 0, `${cmd}: the entry is gone`);
      await context.close();
    }
  });

  test('a program without accounts offers none at the start, only the nearby road', async () => {
    const { page, context } = await app({ mode: 'undecided', answers: `{ account_state: ${lackingAnswer('account_state')} }` });
    await page.evaluate(() => window.qv.boot.probeFeatures());
    await push(page, '/auth/welcome');
    await page.getByTestId('no-accounts').waitFor();
    assert.equal(await page.getByTestId('create-account').count(), 0);
    assert.equal(await page.getByTestId('guest').count(), 1);
    await noDeveloperText(page);
    await context.close();
  });
});

describe('avatars', () => {
  test("Profile draws the account's avatar from its value and sets a preset, a photo or none through their commands", async () => {
    const { page, context } = await app();
    const link = { registered: true, account_id: 'a1', handles: [], username: '', avatar: null, primary: null, server_live: true, revoked: false };
    await page.evaluate((l) => {
      Object.assign(window.__answers, { has_account: true, get_account_id: 'a1', get_device_id: 'd1', get_self_cert: { name: 'Anna' }, server_link_status: l });
      for (const cmd of ['set_user_avatar_preset', 'avatar_photo_pick', 'clear_user_avatar']) window.__answers[cmd] = null;
      window.qv.stores.account.update((a) => ({ ...a, displayName: 'Anna', avatar: null }));
    }, link);
    await push(page, '/profile');
    const shown = async () => page.getByTestId('avatar').evaluate((e) => ({ value: e.dataset.avatar, text: e.textContent, img: e.querySelector('img')?.getAttribute('src') ?? null }));
    const setValue = (v) => page.evaluate((x) => window.qv.stores.account.update((a) => ({ ...a, avatar: x })), v);
    // Each stored form, drawn: none is the name's letter, a preset its glyph,
    // an unknown preset the letter again, a photo its JPEG.
    for (const [value, want] of [
      [null, { value: '', text: 'A', img: null }],
      ['preset:owl', { value: 'preset:owl', text: '🦉', img: null }],
      ['preset:not-ours', { value: 'preset:not-ours', text: 'A', img: null }],
      ['img:/9j/AA==', { value: 'img:/9j/AA==', text: '', img: 'data:image/jpeg;base64,/9j/AA==' }],
    ]) {
      await setValue(value);
      assert.deepEqual(await shown(), want, String(value));
    }
    // A preset picked: its command with its id, then the refreshed account's value shown.
    await setValue(null);
    await page.evaluate(() => (window.__answers.server_link_status = { ...window.__answers.server_link_status, avatar: 'preset:fox' }));
    await page.locator("[data-testid=avatar-preset][data-preset='fox']").click();
    await page.waitForFunction(() => document.querySelector('[data-testid=avatar]')?.dataset.avatar === 'preset:fox');
    await page.getByText('Choose a photo').click();
    await page.getByText('Use a letter instead').click();
    const calls = await page.evaluate(() => window.__calls.filter((c) => /avatar/.test(c.cmd)).map((c) => [c.cmd, c.args]));
    assert.deepEqual(calls, [['set_user_avatar_preset', { presetId: 'fox' }], ['avatar_photo_pick', { deviceId: null }], ['clear_user_avatar', {}]]);
    assert.equal(await page.getByText('JPEG or PNG. It is shrunk to a 96×96 thumbnail before it is stored — everyone on your account sees it.').count(), 1);
    await context.close();
  });
});
