// The boot, the actions and the screens, driven over the mock bridge; timers
// run on the page's fake clock.
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, programNames } from './page_env.mjs';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.close();
});

const guestAnswers = (extra = '') =>
  `{ new_core: null, has_account: false, account_state: 'NoAccount', app_pin_set: false, list_unified_devices: [], list_devices: [], friends_snapshot: [], list_transfer_history: [], clipboard_history: [], list_groups: [], list_group_sends: [], ${extra} }`;

// A fake clock belongs to the whole browser context, so a page with one gets a
// browser of its own.
async function logicPage(answers = '{}', clock = true) {
  if (!clock) return openPage(env.browser, { logic: true, answers });
  const own = await launch();
  const opened = await openPage(own.browser, { logic: true, answers, clock: { time: 1_700_000_000_000 } });
  return { ...opened, context: { close: () => own.close() } };
}

describe('boot', () => {
  test('registers the listeners in order and names the one that failed', async () => {
    const { page, context, messages } = await openPage(env.browser, { answers: guestAnswers("register_friend_listener: { reject: { code: 'Internal', message: 'boom' } }"), guest: true });
    await page.getByTestId('home').waitFor();
    const order = await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => /^register_.*listener/.test(c) && c !== 'register_peer_phase_listener'));
    assert.deepEqual(order, [
      'register_nearby_listeners', 'register_unified_listeners', 'register_enrollment_listener', 'register_friend_listener',
      'register_nearby_friend_listener', 'register_transfer_offer_listener', 'register_clipboard_listener',
    ]);
    assert.ok(messages.some((m) => m.startsWith('[newui-backend] register_friend_listener failed — that lane will not update:')), messages.join('\n'));
    assert.equal(await page.getByText('NO ONE HERE YET', { exact: true }).count(), 1);
    await context.close();
  });

  test('a guest runs the receiver (at boot, or once the welcome is left as a guest); an undecided page runs none', async () => {
    const receiverCalls = (page) => page.evaluate(() => window.__calls.filter((c) => /^start_(receiver|discovery|ble_control)$/.test(c.cmd)).map((c) => c.cmd));
    const booted = await openPage(env.browser, { answers: guestAnswers('start_receiver: null'), guest: true });
    await booted.page.getByTestId('home').waitFor();
    assert.deepEqual(await receiverCalls(booted.page), ['start_receiver'], 'a guest starts only the receiver');
    assert.equal(await booted.page.evaluate(() => window.__calls.filter((c) => c.cmd === 'set_nearby_visible').length), 0, 'nor makes itself visible unasked');
    await booted.context.close();

    // A guest that chose "Visible" is visible again after a restart.
    const visible = await openPage(env.browser, { answers: guestAnswers('start_receiver: null, set_nearby_visible: null'), guest: true, init: () => localStorage.setItem('qv.nearbyVisible', '1') });
    await visible.page.getByTestId('home').waitFor();
    await visible.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_nearby_visible'));
    assert.deepEqual(await visible.page.evaluate(() => window.__calls.filter((c) => /^(start_receiver|set_nearby_visible)$/.test(c.cmd)).map((c) => [c.cmd, c.args])), [
      ['start_receiver', {}],
      ['set_nearby_visible', { visible: true, timeoutSecs: 0 }],
    ]);
    await visible.context.close();

    const fresh = await openPage(env.browser, { answers: guestAnswers('start_receiver: null') });
    await fresh.page.getByTestId('welcome').waitFor();
    assert.deepEqual(await receiverCalls(fresh.page), []);
    await fresh.page.getByTestId('guest').click();
    await fresh.page.getByTestId('home').waitFor();
    await fresh.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'start_receiver'));
    assert.deepEqual(await receiverCalls(fresh.page), ['start_receiver']);
    await fresh.context.close();
  });

  test("an account's device starts discovery once the core's tagged state says Finished, and not while Unfinished", async () => {
    const discoveryStarted = async (state) => {
      const { page, context } = await openPage(env.browser, { answers: guestAnswers(`has_account: true, account_state: ${state}, start_receiver: null, start_discovery: null`) });
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'account_state'));
      if (state.includes('Finished')) await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'start_discovery'));
      const started = await page.evaluate(() => window.__calls.some((c) => c.cmd === 'start_discovery'));
      await context.close();
      return started;
    };
    assert.equal(await discoveryStarted("{ state: 'Finished' }"), true);
    assert.equal(await discoveryStarted("{ state: 'Unfinished', email: null }"), false);
  });

  test("an unfinished account's welcome signs out to start over: the plain welcome again, and on as a guest", async () => {
    const answers = guestAnswers(
      "has_account: () => !window.__wiped, account_state: () => (window.__wiped ? { state: 'NoAccount' } : { state: 'Unfinished', email: null }), wipe_account: () => { window.__wiped = true; return null; }, start_receiver: null",
    );
    const { page, context } = await openPage(env.browser, { answers });
    const card = page.getByTestId('unfinished');
    await card.waitFor();
    // No address was given: the card names none (it read "with .").
    assert.equal(await card.textContent(), 'You started creating an account. Finish it, or sign out to start over.Sign out');
    await page.getByTestId('unfinished-sign-out').click();
    await card.waitFor({ state: 'detached' });
    await page.getByTestId('welcome').waitFor();
    assert.ok(await page.evaluate(() => window.__calls.some((c) => c.cmd === 'wipe_account')));
    await page.getByTestId('guest').click();
    await page.getByTestId('home').waitFor();
    await context.close();
  });

  test('probes: a command the program lacks switches its feature off, any other answer on', async () => {
    const { page, context } = await logicPage("{ answer_nearby_friend: { reject: { code: 'InvalidArgument', message: 'add friend: no friend request from this device is waiting', errorCode: 'E-1001' } }, grant_settings_supported: true, bluetooth_settings_supported: false, enrollment_invite_info: null }", false);
    const caps = await page.evaluate(async () => {
      await window.qv.boot.probeFeatures();
      return window.qv.stores.settings.get().caps;
    });
    assert.deepEqual(
      ['cancelOffer', 'nearbyFriendAsk', 'enrollmentInviteReplace', 'grantSettings', 'enableBluetoothPrompt', 'journal', 'accountReset', 'appUpdate'].map((k) => caps[k]),
      [true, true, true, true, false, true, true, false],
    );
    await context.close();
  });

  test('registration retries every 20 s, logs attempts 1, 6 and 11, and a stale attempt never connects', async () => {
    const { page, context, messages } = await logicPage("{ has_account: true, register_with_server: { reject: { code: 'Transport', message: 'down' } } }");
    const attempts = await page.evaluate(async () => {
      const d = window.qv.boot.registration;
      d.kick();
      return true;
    });
    assert.ok(attempts);
    for (let i = 0; i < 10; i++) await page.clock.runFor(20_000);
    const n = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'register_with_server').length);
    assert.equal(n, 11);
    const logged = messages.filter((m) => m.startsWith('[quorvane] auto-register/heartbeat failed')).map((m) => /attempt (\d+)/.exec(m)[1]);
    assert.deepEqual(logged, ['1', '6', '11']);
    assert.ok(messages.some((m) => m.includes('(attempt 1); retrying in 20000ms')));

    const stale = await page.evaluate(async () => {
      const d = window.qv.boot.registration;
      let release;
      window.__answers.register_with_server = () => new Promise((r) => (release = r));
      window.__answers.start_presence_heartbeat = null;
      const flush = async () => {
        for (let i = 0; i < 50; i++) await Promise.resolve();
      };
      d.kick();
      await flush();
      d.cancel();
      release(null);
      await flush();
      return { connected: window.qv.refresh.connection.connected, heartbeats: window.__calls.filter((c) => c.cmd === 'start_presence_heartbeat').length };
    });
    assert.deepEqual(stale, { connected: false, heartbeats: 0 });
    await context.close();
  });

  test('the account and friends screens read the link as server_link_status answers it', async () => {
    const info = {
      registered: true, account_id: 'a'.repeat(64), handles: ['ann@example.org'], username: 'ann',
      last_server_contact_secs: 1_700_000_000, last_friend_reconcile_secs: 1_700_000_123, revoked: false,
      avatar: null, primary: 'ann@example.org', server_live: true,
    };
    const { page, context } = await logicPage(
      `{ has_account: true, account_state: { state: 'Finished' }, get_account_id: '${'a'.repeat(64)}', get_device_id: 'd', ` +
        `get_self_cert: { name: 'Ann' }, friends_snapshot: [], server_link_status: ${JSON.stringify(info)} }`,
      false,
    );
    const seen = await page.evaluate(async () => {
      await window.qv.refresh.refreshAccount();
      await window.qv.refresh.refreshFriendsStore();
      const a = window.qv.stores.account.get();
      return { connected: a.serverConnected, handle: a.handle, primary: a.primary, reconciled: window.qv.stores.friends.get().lastReconcileAt };
    });
    assert.deepEqual(seen, { connected: true, handle: '@ann', primary: 'ann@example.org', reconciled: 1_700_000_123 });
    const offline = await page.evaluate(async () => {
      window.__answers.server_link_status = { ...window.__answers.server_link_status, server_live: false };
      await window.qv.refresh.refreshAccount();
      return window.qv.stores.account.get().serverConnected;
    });
    assert.equal(offline, false);
    await context.close();
  });

  test('accepting a friend request converges with the server, so the new friend is listed by handle; declining does not', async () => {
    const { page, context } = await logicPage('{ respond_friend_request: null, list_friend_requests: [], list_friends: [], friends_snapshot: [], server_link_status: {}, set_server_url: null, share_list: [] }', false);
    const r = await page.evaluate(async () => {
      const { actions, stores } = window.qv;
      const cmds = () => window.__calls.map((c) => c.cmd).filter((c) => /friend/.test(c));
      await actions.respondFriendRequest('acc1', false);
      const declined = cmds();
      window.__calls.length = 0;
      // The listing's converge writes the handle; the snapshot after it carries it.
      window.__answers.list_friends = () => ((window.__answers.friends_snapshot = [{ account_id: 'acc1', handle: 'alice', online: true }]), []);
      await actions.respondFriendRequest('acc1', true);
      return { declined, accepted: cmds(), friend: stores.friends.get().friends.map((f) => [f.name, f.handle]) };
    });
    assert.deepEqual(r.declined, ['respond_friend_request', 'friends_snapshot', 'list_friend_requests']);
    assert.deepEqual(r.accepted.filter((c) => c !== 'list_friend_requests'), ['respond_friend_request', 'list_friends', 'friends_snapshot']);
    assert.deepEqual(r.friend, [['alice', '@alice']]);
    await context.close();
  });

  test('a blocked friend is listed by the name they had, though the block\'s own change event dropped their row first', async () => {
    const { page, context } = await logicPage('{ list_friend_requests: [], friends_snapshot: [], server_link_status: {}, set_server_url: null, share_list: [] }', false);
    const blocked = await page.evaluate(async () => {
      const { actions, stores } = window.qv;
      stores.friends.update((s) => ({ ...s, friends: [{ account: 'b'.repeat(64), name: 'bob', handle: '@bob', online: true, deviceCount: 0, autoAccept: false, resetAt: 0, localName: '', localAvatar: null }] }));
      window.__answers.block_user = () => (stores.friends.update((s) => ({ ...s, friends: [] })), null);
      await actions.blockFriend('b'.repeat(64));
      return stores.friends.get().blocked;
    });
    assert.deepEqual(blocked, [{ account: 'b'.repeat(64), name: 'bob' }]);
    await context.close();
  });

  test('two foreground edges within 60 s converge friends once; the clipboard line clears after 8,000 ms', async () => {
    const { page, context } = await logicPage('{ list_friends: [], friends_snapshot: [], set_app_foreground: null, server_link_status: {}, set_server_url: null, share_list: [] }');
    const count = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'list_friends').length);
    await page.evaluate(async () => {
      window.qv.stores.account.update((a) => ({ ...a, hasAccount: true }));
      window.qv.boot.foregroundEdge();
      for (let i = 0; i < 50; i++) await Promise.resolve();
      window.qv.boot.foregroundEdge();
    });
    await page.clock.runFor(1000);
    assert.equal(await count(), 1);
    await page.clock.runFor(59_000);
    await page.evaluate(() => window.qv.boot.foregroundEdge());
    await page.clock.runFor(10);
    assert.equal(await count(), 2);

    await page.evaluate(() => window.qv.boot.showClipStatus('onClipboardFailed', { clipId: 'c', error: 'clip-expired' }));
    const status = () => page.evaluate(() => window.qv.stores.clipboard.get().status);
    assert.equal(await status(), 'That clipboard item is gone — copy it again');
    await page.clock.runFor(7_999);
    assert.equal(await status(), 'That clipboard item is gone — copy it again');
    await page.clock.runFor(1);
    assert.equal(await status(), null);
    await context.close();
  });
});

describe('actions', () => {
  let page, context;
  beforeEach(async () => {
    ({ page, context } = await logicPage('{}', false));
  });
  afterEach(async () => context?.close());

  const run = (fn, arg) =>
    page.evaluate(
      async ([src, a]) => {
        window.__calls.length = 0;
        const f = eval(src);
        try {
          return { ok: await f(window.qv, a) };
        } catch (e) {
          return { err: e?.message ?? String(e), block: e?.block };
        }
      },
      [fn.toString(), arg],
    );

  test('sendFiles by target and failure', async () => {
    const setup = () => {
      Object.assign(window.__answers, {
        read_file_meta: (a) => (a.localPath.includes('bad') ? Promise.reject({ code: 'Io', message: 'no' }) : { file_id: `id-${a.localPath}`, file_name: a.localPath, size: 3 }),
        create_nearby_send_session: 's1',
        create_send_session: 's9',
        set_send_file_paths: null,
        start_transfer: null,
        set_server_url: null,
        create_transfer_offer_to_device: 'o1',
        send_to_friend: 'o2',
      });
    };
    await page.evaluate(`(${setup.toString()})()`);
    const cases = [
      [{ kind: 'nearby', deviceId: 'N' }, null, { err: 'No files selected.' }],
      [{ kind: 'nearby', deviceId: 'N' }, ['/bad/1', '/bad/2'], { err: "Couldn't read the selected files." }],
      [{ kind: 'nearby', deviceId: 'N' }, ['/bad/1', '/ok'], { ok: 's1' }],
    ];
    for (const [target, paths, want] of cases) {
      const r = await run((qv, [t, p]) => qv.actions.sendFiles(t, p), [target, paths]);
      assert.deepEqual({ ok: r.ok, err: r.err }, { ok: want.ok, err: want.err }, JSON.stringify([target, paths]));
    }
    const session = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'create_nearby_send_session').args.files.map((f) => f.file_id));
    assert.deepEqual(session, ['id-/ok'], 'the unreadable file is skipped');

    const friend = async (devices, extra = {}) => {
      await page.evaluate(([d, e]) => void Object.assign(window.__answers, { list_friend_devices: d, ...e }), [devices, extra]);
      const r = await run((qv) => qv.actions.sendFiles({ kind: 'friend', account: 'acc' }, ['/ok']));
      const calls = await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => /offer|send_to_friend/.test(c)));
      return { ...r, calls };
    };
    assert.deepEqual(await friend([{ device_id: 'D1' }]), { ok: 'o1', calls: ['create_transfer_offer_to_device'] });
    assert.deepEqual(await friend([]), { ok: 'o2', calls: ['send_to_friend'] });
    const several = await friend([{ device_id: 'D1' }, { device_id: 'D2' }]);
    assert.equal(several.block, 'pick-device');
    assert.equal(several.err, 'Pick which of their devices to send to.');
    const none = await friend([], { send_to_friend: { reject: { code: 'InvalidArgument', message: 'no shared device', errorCode: 'E-1001' } } });
    assert.equal(none.block, 'no-devices');

    const fresh = await logicPage("{ read_file_meta: { file_id: 'f', file_name: 'a', size: 3 }, create_send_session: 's9', set_send_file_paths: null }", false);
    const gone = await fresh.page.evaluate(async () => {
      window.__answers.start_transfer = { reject: { code: 'InvalidArgument', message: 'invalid argument: unknown session_id: s9' } };
      const id = await window.qv.actions.sendFiles({ kind: 'device', deviceId: 'OWN' }, ['/ok']);
      const had = window.qv.stores.transfers.get().active.some((r) => r.id === id);
      await new Promise((r) => setTimeout(r, 10));
      return { had, has: window.qv.stores.transfers.get().active.some((r) => r.id === id) };
    });
    await fresh.context.close();
    assert.deepEqual(gone, { had: true, has: false });
  });

  test('updateSettings: 0 days as null, the known keys first, then the unknown one named', async () => {
    const r = await run(async (qv) => {
      Object.assign(window.__answers, { set_auto_delete_days: null, set_auto_lock_minutes: null, set_read_receipts: null });
      try {
        await qv.actions.updateSettings({ autoDeleteDays: 0, autoLockMinutes: 5, bogus: 1, readReceipts: true });
      } finally {
        window.__result = window.__calls.map((c) => [c.cmd, c.args]);
      }
    });
    assert.equal(r.err, 'No desktop setting behind: bogus');
    const calls = await page.evaluate(() => window.__result);
    assert.deepEqual(calls.slice(0, 3), [
      ['set_auto_delete_days', { days: null }],
      ['set_auto_lock_minutes', { minutes: 5 }],
      ['set_read_receipts', { on: true }],
    ]);
    assert.ok(calls.some(([c]) => c === 'get_download_dir'), 'settings are refreshed before the failure');
    const flag = await run((qv) => qv.actions.setUiFlag('Bad Key', true));
    assert.equal(flag.err, 'InvalidArgument: bad ui flag key Bad Key');
  });

  test('enrollment: another enroll id or an older run changes nothing; approving needs words and sends them as a list', async () => {
    const r = await page.evaluate(async () => {
      const { actions, stores } = window.qv;
      let n = 0;
      Object.assign(window.__answers, { start_enrollment_offer: () => `e${++n}`, enrollment_offer_qr: 'qr', enrollment_offer_code: '123456', stop_enrollment_offer: null, approve_joiner: null });
      const noSas = await actions.approveEnrollment().then(() => 'ok', (e) => e.message);
      await actions.startEnrollmentOffer();
      const phases = [stores.enrollment.get().phase];
      window.__fire('onSasReady', { enrollId: 'other', sas: 'a b c d e f' });
      phases.push(stores.enrollment.get().phase);
      window.__fire('onSasReady', { enrollId: 'e1', sas: 'a b c d e f' });
      phases.push(stores.enrollment.get().phase);
      await actions.approveEnrollment();
      const approved = window.__calls.filter((c) => c.cmd === 'approve_joiner').map((c) => c.args);
      await actions.cancelEnrollment();
      await actions.startEnrollmentOffer();
      window.__fire('onEnrollmentFailed', { enrollId: 'e1', error: 'late' });
      phases.push(stores.enrollment.get().phase);
      window.__fire('onEnrollmentFailed', { enrollId: 'e2', error: 'enrollment locked out' });
      phases.push(stores.enrollment.get().phase);
      return { noSas, phases, approved };
    });
    assert.equal(r.noSas, 'There is no SAS to approve.');
    // The words go back as the list the command takes, one word a place.
    assert.deepEqual(r.approved, [{ enrollId: 'e1', expectedSas: ['a', 'b', 'c', 'd', 'e', 'f'] }]);
    assert.deepEqual(r.phases, ['offering', 'offering', 'sas', 'offering', 'failed']);
  });

  test("the groups' answers out of order: an older refresh answered last leaves the newer list", async () => {
    const r = await page.evaluate(async () => {
      const { actions, stores } = window.qv;
      let answerServer;
      const row = (members) => [{ group_id: 'g1', name: 'Hike', members, owner: 'me', created_at: 1 }];
      Object.assign(window.__answers, {
        set_server_url: null,
        refresh_groups: () => new Promise((resolve) => (answerServer = resolve)),
        create_group: 'g1',
        list_groups: row(['amy', 'bob']),
      });
      // The screen's refresh from the server goes out first and is answered last, with what it read before the create.
      const fromServer = actions.refreshGroups();
      while (!answerServer) await new Promise((t) => setTimeout(t, 1));
      await actions.createGroup('Hike', ['amy', 'bob']);
      answerServer(row([]));
      await fromServer;
      return stores.groups.get().map((g) => [g.groupId, g.members]);
    });
    assert.deepEqual(r, [['g1', ['amy', 'bob']]]);
  });

  test("the account's answers out of order: an older refresh answered last, and the sign-out's answered after the guest was chosen, leave what is newer", async () => {
    const r = await page.evaluate(async () => {
      const { actions, stores, refresh } = window.qv;
      const held = [];
      const hold = (v) => () => new Promise((resolve) => held.push(() => resolve(v)));
      const until = async (n) => {
        while (held.length < n) await new Promise((t) => setTimeout(t, 1));
      };
      const unfinished = { has_account: true, account_state: { state: 'Unfinished', email: null } };
      const none = { has_account: false, account_state: 'NoAccount' };
      Object.assign(window.__answers, { start_receiver: null }, unfinished);
      await refresh.refreshAccount();
      // A refresh that read the unfinished account before the sign-out is answered after the sign-out's own.
      Object.assign(window.__answers, { account_state: hold(unfinished.account_state) });
      const older = refresh.refreshAccount();
      await until(1);
      Object.assign(window.__answers, none);
      await refresh.refreshAccount();
      held[0]();
      await older;
      const afterOlder = stores.account.get().unfinished;
      // "Continue without an account" pressed while the sign-out's refresh is still out.
      Object.assign(window.__answers, unfinished);
      await refresh.refreshAccount();
      Object.assign(window.__answers, none, { has_account: hold(false) });
      const signOuts = refresh.refreshAccount();
      await until(2);
      await actions.chooseGuestMode();
      held[1]();
      await signOuts;
      return { afterOlder, mode: stores.account.get().mode, unfinished: stores.account.get().unfinished };
    });
    assert.deepEqual(r, { afterOlder: null, mode: 'guest', unfinished: null });
  });

  test('a guest chosen while the sign-out is still out stands once the sign-out ends', async () => {
    const r = await page.evaluate(async () => {
      const { actions, stores, refresh } = window.qv;
      let answerWipe;
      Object.assign(window.__answers, {
        start_receiver: null, set_run_in_background: null, clipboard_set_files_auto_sync: null, clipboard_forget_save_folder: null,
        has_account: true, account_state: { state: 'Unfinished', email: null },
      });
      await refresh.refreshAccount();
      Object.assign(window.__answers, { wipe_account: () => new Promise((resolve) => (answerWipe = resolve)) });
      const signingOut = actions.signOut();
      while (!answerWipe) await new Promise((t) => setTimeout(t, 1));
      // The account is gone before the wipe is answered: an event's refresh shows the welcome, and the user goes on as a guest.
      Object.assign(window.__answers, { has_account: false, account_state: 'NoAccount' });
      await refresh.refreshAccount();
      await actions.chooseGuestMode();
      answerWipe(null);
      await signingOut;
      return stores.account.get().mode;
    });
    assert.equal(r, 'guest');
  });

  test("signing out takes the account's own devices off Home: the guest after it sees no one", async () => {
    const r = await page.evaluate(async () => {
      const { actions, stores, refresh } = window.qv;
      Object.assign(window.__answers, {
        start_receiver: null, set_run_in_background: null, clipboard_set_files_auto_sync: null, clipboard_forget_save_folder: null,
        has_account: true, account_state: { state: 'Unfinished', email: null }, get_device_id: 'self-1',
        list_devices: [{ deviceId: 'self-1', deviceKey: 'k1', name: 'Desk', isSelf: true }], list_unified_devices: [], friends_snapshot: [],
        wipe_account: null,
      });
      await refresh.refreshAccount();
      await refresh.refreshRoster();
      const before = stores.devices.get().map((d) => d.deviceId);
      // Once the account is gone, its device list is no longer there to read.
      const gone = () => Promise.reject({ code: 'NoAccount', message: 'no account provisioned on this device' });
      Object.assign(window.__answers, { has_account: false, account_state: 'NoAccount', list_devices: gone, friends_snapshot: gone });
      await actions.signOut();
      await actions.chooseGuestMode();
      return { before, after: stores.devices.get().map((d) => d.deviceId), mode: stores.account.get().mode };
    });
    assert.deepEqual(r.before, ['self-1']);
    assert.deepEqual(r.after, []);
    assert.equal(r.mode, 'guest');
  });

  test('quick share: the six words arrive as a list and go back as one', async () => {
    const r = await page.evaluate(async () => {
      const { actions, stores } = window.qv;
      Object.assign(window.__answers, { quick_share_confirm_sas: null });
      window.qv.wiring.startPromptWiring(true);
      for (let i = 0; i < 50; i++) await Promise.resolve();
      window.__fire('onQuickShareSasReady', { sas: ['abandon', 'ability', 'able', 'about', 'above', 'absent'] });
      const shown = stores.prompts.get().quickSas;
      await actions.quickShareConfirmSas(shown);
      return { shown, sent: window.__calls.filter((c) => c.cmd === 'quick_share_confirm_sas').map((c) => c.args) };
    });
    assert.equal(r.shown, 'abandon ability able about above absent');
    assert.deepEqual(r.sent, [{ expectedSas: ['abandon', 'ability', 'able', 'about', 'above', 'absent'] }]);
  });

  test('pairing digits: the card shows the six the program sent one a place, and confirming sends them back so', async () => {
    const r = await page.evaluate(async () => {
      const { actions, events } = window.qv;
      Object.assign(window.__answers, { confirm_pairing_sas: null });
      const seen = [];
      events.subscribeEvents((e) => e.type === 'pairing-sas' && seen.push(e));
      await events.eventsAttached();
      window.__fire('onPairingSasReady', { pairing_id: 'p1', device_id: 'd1', sas: ['5', '9', '6', '4', '8', '5'] });
      await actions.confirmPairingSas('p1', seen[0].sas);
      return { sas: seen[0].sas, args: window.__calls.filter((c) => c.cmd === 'confirm_pairing_sas').map((c) => c.args) };
    });
    assert.equal(r.sas, '596485');
    assert.deepEqual(r.args, [{ pairingId: 'p1', expectedSas: ['5', '9', '6', '4', '8', '5'] }]);
  });

  test('a share link is copied only when asked, and never while clipboard sharing is on', async () => {
    const r = await page.evaluate(async () => {
      const { actions, stores } = window.qv;
      Object.assign(window.__answers, { share_create: { link: 'https://s/x', password: 'pw', share_id: 'x' }, share_list: [], clipboard_copy_text: null });
      window.__calls.length = 0;
      const share = await actions.createShareLink(['/ok']);
      const copiedOnCreate = window.__calls.filter((c) => c.cmd === 'clipboard_copy_text').length;
      stores.settings.update((s) => ({ ...s, clipboardSync: true }));
      const refused = await actions.copyShareLink(share.url, share.password).then(() => 'copied', (e) => e.message);
      stores.settings.update((s) => ({ ...s, clipboardSync: false }));
      await actions.copyShareLink(share.url, share.password);
      return { copiedOnCreate, refused, copies: window.__calls.filter((c) => c.cmd === 'clipboard_copy_text').map((c) => c.args.text), password: share.password };
    });
    assert.deepEqual(r, { copiedOnCreate: 0, refused: 'Turn off clipboard sharing first', copies: ['https://s/x\nPassword: pw'], password: 'pw' });
  });

  test('every command and event the page uses is one the program knows, and no screen reaches the bridge', () => {
    const src = path.join(here, '..', 'src');
    const files = [];
    const walk = (d) => {
      for (const f of readdirSync(d)) {
        const p = path.join(d, f);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.tsx?$/.test(f)) files.push(p);
      }
    };
    walk(src);
    const { commands, events } = programNames();
    assert.ok(commands.length > 200 && events.length > 50, 'the build wrote the name lists');
    const used = new Set();
    const heard = new Set();
    for (const f of files) {
      const text = readFileSync(f, 'utf8');
      for (const m of text.matchAll(/\bcall(?:<[^>]*>)?\(\s*'([a-z_0-9]+)'/g)) used.add(m[1]);
      for (const m of text.matchAll(/'(on[A-Z][A-Za-z]+)'/g)) heard.add(m[1]);
      if (f.endsWith('events.ts')) for (const m of text.matchAll(/^\s*(on[A-Z][A-Za-z]+): \(/gm)) heard.add(m[1]);
      if (f.includes(`${path.sep}screens${path.sep}`)) assert.doesNotMatch(text, /from '[./]*bridge'/, `${path.relative(src, f)} imports the bridge`);
    }
    assert.ok(used.size > 150, String(used.size));
    assert.deepEqual([...used].filter((c) => !commands.includes(c)), []);
    assert.deepEqual([...heard].filter((e) => !events.includes(e)), []);
  });
});
