// The road of two people (label gui): alice and bob, each a fresh program in
// a network namespace of its own under a WebDriver of its own, no BLE
// medium, the test account server reached on each host's own loopback. Each
// makes an account from the welcome and claims a user name; alice adds
// "@bob" on Friends and bob accepts on his; each Home shows the other's
// device online from presence alone; files go to a friend as offers bob
// accepts, declines or leaves; alice blocks bob. Pictures of the card and
// both Activity lists are kept in QV_E2E_ARTIFACTS/people.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { accountRig, answerCard, claimUsername, clickUntil, createAccountFromWelcome, listingFriend as listing, missing, offerCard, sendToFriendFromWindow, sendsToFriends, throughSettings, typeUntil } from './account_hosts.mjs';
import { historyOf, invoke, showing, sleep, textOf, toTab, until } from './nearby_hosts.mjs';
import { randomFile, sha256 } from './nearby_rig.mjs';

if (missing) console.log(`# skipped: ${missing}`);

// The Friends screen's rows: label and detail of each friend.
const friendRows = (h) => h.s.run("return [...document.querySelectorAll('[data-testid=friends] button.qv-row')].map((r) => r.textContent)");
describe('the road of two people', { skip: missing || false }, () => {
  const rig = accountRig({ artifacts: 'people' });
  const ids = {};

  test('each page makes an account from the welcome and claims a user name', async () => {
    for (const [label, index, name] of [['alice', 1, 'Alice'], ['bob', 2, 'Bob']]) {
      const h = await rig.start(label, index);
      await createAccountFromWelcome(h, rig.server, { name, email: `${label}@example.com` });
      assert.match(await claimUsername(h, label), new RegExp(`USERNAME\\s*@${label}`));
      ids[label] = (await invoke(h.s, 'server_link_status')).account_id;
      assert.match(ids[label], /^[0-9a-f]{64}$/);
    }
    assert.notEqual(ids.alice, ids.bob);
  });

  test('alice adds "@bob" on Friends; bob\'s page shows the request; Accept makes both list the other', async () => {
    const { alice, bob } = rig.hosts;
    await throughSettings(alice, ['Friends', 'Add a friend'], 'add-friend');
    await typeUntil(alice, "[data-testid=add-friend] input[placeholder='username or e-mail']", '@bob');
    await clickUntil(alice, 'Send request');
    assert.match(await showing(alice, '[data-testid=add-friend] .qv-card', /Request sent/), /Friend request sent to @bob\. You'll see them in your friends list once they accept\./);

    // bob's Friends screen shows the request as it arrives: no refresh asked for.
    await throughSettings(bob, ['Friends'], 'friends');
    await showing(bob, '[data-testid=friends]', /alice\s*Accept\s*Decline/);
    await rig.shot(bob, 'friend-request');
    await clickUntil(bob, 'Accept');
    await listing(bob, 'alice');
    assert.doesNotMatch(await textOf(bob.s, '[data-testid=friends]'), /Decline/);
    await toTab(alice.s, 'Settings');
    await throughSettings(alice, ['Friends'], 'friends');
    await listing(alice, 'bob');
  });

  test("alice gives bob a name of her own on his page: her Friends list shows it in his place, and clearing it brings his back", async () => {
    const { alice } = rig.hosts;
    const open = () => until("bob's row on alice's Friends", () => alice.s.run("const r = [...document.querySelectorAll('[data-testid=friends] button.qv-row')].find((e) => e.textContent.startsWith(arguments[0])); if (r) r.click(); return !!r;", ['bob']));
    const rename = async (text) => {
      await showing(alice, '[data-testid=friend-detail]', /ONLY ON THIS DEVICE/);
      await alice.s.run("const e = document.querySelector('[data-testid=friend-detail] input'); e.value = arguments[0]; e.dispatchEvent(new Event('input', { bubbles: true }));", [text]);
      await clickUntil(alice, 'Edit');
    };
    await open();
    await rename('Bobby ☕');
    await showing(alice, '[data-testid=friend-detail] .qv-title', /^Bobby ☕$/);
    await alice.s.click('[data-testid=friend-detail] .qv-back');
    assert.match(await showing(alice, '[data-testid=friends]', /YOUR FRIENDSBobby ☕/), /Bobby ☕/);
    await until("alice's renamed row", () => alice.s.run("const r = [...document.querySelectorAll('[data-testid=friends] button.qv-row')].find((e) => e.textContent.startsWith('Bobby')); if (r) r.click(); return !!r;"));
    await rename('');
    await alice.s.click('[data-testid=friend-detail] .qv-back');
    await listing(alice, 'bob');
  });

  test("each Home shows the other's device Online from presence alone", async () => {
    const { alice, bob } = rig.hosts;
    for (const [h, other] of [[alice, 'bob'], [bob, 'alice']]) {
      await toTab(h.s, 'Home');
      const row = await until(`${other}'s device online on ${h.label}'s Home`, () => h.s.run("return [...document.querySelectorAll('[data-testid=device-row]')].map((e) => e.textContent).find((t) => t.includes(arguments[0]) && /Online/.test(t))", [`@${other} · `]));
      assert.match(row, new RegExp(`@${other} · Online`));
    }
    // Neither program has the other's device on a LAN of theirs or paired: the
    // rows stand on the server's presence alone.
    for (const [h, other] of [[alice, 'bob'], [bob, 'alice']]) {
      const listed = await invoke(h.s, 'list_unified_devices');
      for (const d of Array.isArray(listed) ? listed : []) if (d.account_id === ids[other]) assert.ok(!d.paired, JSON.stringify(d));
    }
  });

  // The sender's delivery of an accepted offer to a friend's device (the
  // friend road after the accept) is what carries the file; until it does,
  // this step is reported, not failed.
  test('alice sends a file to bob, who accepts its card; the file lands byte-identical and both Activity lists name the other', async () => {
    const { alice, bob } = rig.hosts;
    const file = randomFile(path.join(rig.dir, 'first', 'holiday.bin'), 3 * 1024 * 1024 + 17);
    await sendToFriendFromWindow(alice, 'bob', [file]);
    const card = await offerCard(bob, 'alice');
    assert.match(card, /1 file · 3\.0 MB\s*holiday\.bin/);
    await rig.shot(bob, 'offer-card');
    await answerCard(bob, 'Accept');
    const downloads = await invoke(bob.s, 'get_download_dir');
    const landed = path.join(downloads, 'holiday.bin');
    await until('the file on bob\'s disk', async () => (await sha256(landed).catch(() => '')) === (await sha256(file)));
    // No consent card follows the accepted offer.
    assert.equal(await bob.s.run("return document.querySelectorAll('[data-testid=incoming-offers], [data-testid=nearby-incoming]').length"), 0);
    for (const [h, other, verb] of [[alice, 'bob', 'To'], [bob, 'alice', 'From']]) {
      const rows = await until(`${h.label}'s Activity row`, async () => {
        const r = await historyOf(h);
        return r.some((x) => x.includes(other)) ? r : undefined;
      });
      // A live send's record names the device it went to or came from.
      assert.match(rows[0], new RegExp(`${verb} (?:@|host-)?${other}`));
      await rig.shot(h, 'activity');
    }
    assert.equal(readFileSync(landed).length, 3 * 1024 * 1024 + 17);
  });

  test("bob declines a second offer and alice's row reads declined; a third, left alone, leaves bob's page after 30 s", async () => {
    const { alice, bob } = rig.hosts;
    await sendToFriendFromWindow(alice, 'bob', [randomFile(path.join(rig.dir, 'second', 'no-thanks.bin'), 1000)]);
    // The card names the file offered.
    assert.match(await offerCard(bob, 'alice'), /no-thanks\.bin/);
    await answerCard(bob, 'Decline');
    await until("alice's row reading declined", async () => (await historyOf(alice)).some((r) => /no-thanks|1 file/.test(r) && /[Dd]eclined/.test(r)));

    await sendToFriendFromWindow(alice, 'bob', [randomFile(path.join(rig.dir, 'third', 'left-alone.bin'), 1000)]);
    await offerCard(bob, 'alice');
    // The offer's own bound, waited out: the card goes by itself.
    await until("the card to leave bob's page", async () => !(await bob.s.run("return !!document.querySelector('[data-testid=incoming-offers]')")), 90_000);
  });

  test("alice blocks bob: he leaves her friends, and an offer he then makes never reaches her page", async () => {
    const { alice, bob } = rig.hosts;
    await throughSettings(alice, ['Friends'], 'friends');
    await until("bob's row on alice's Friends", () => alice.s.run("const r = [...document.querySelectorAll('[data-testid=friends] button.qv-row')].find((e) => e.textContent.startsWith('bob')); if (r) r.click(); return !!r;"));
    await showing(alice, '[data-testid=friend-detail]', /bob/);
    // The confirmation is GTK's message dialog, answered by the answers file.
    alice.answer({ message: true });
    await clickUntil(alice, 'Block');
    await showing(alice, '[data-testid=friends]', /BLOCKED THIS SESSION\s*bob\s*Unblock/);
    assert.equal((await friendRows(alice)).filter((r) => r.startsWith('bob')).length, 0);
    const friends = await invoke(alice.s, 'friends_snapshot');
    assert.ok(Array.isArray(friends) && !friends.some((f) => f.account_id === ids.bob), JSON.stringify(friends));
    // bob's attempt: refused, or left unanswered; alice's page never shows it.
    await sendToFriendFromWindow(bob, 'alice', [randomFile(path.join(rig.dir, 'blocked', 'unwanted.bin'), 1000)]).catch(() => {});
    for (let i = 0; i < 25; i++) {
      assert.equal(await alice.s.run("return document.querySelectorAll('[data-testid=incoming-offers]').length"), 0);
      await sleep(200);
    }
  });
});
