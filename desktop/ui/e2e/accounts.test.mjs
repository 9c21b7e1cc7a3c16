// The account screens in the real program (label gui): two fresh programs,
// X and Y, in two network namespaces, each under a WebDriver of its own, with
// the test account server reached on each host's own loopback. X makes an
// account from its welcome and claims a user name; Y joins X's account by
// the six digits X's page shows; X reveals and confirms its recovery phrase
// and picks a preset avatar. Pictures of both pages' six words are kept.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { accountRig, claimUsername, clickUntil, createAccountFromWelcome, missing, throughSettings, toProfile, typeUntil } from './account_hosts.mjs';
import { invoke, showing, textOf, until } from './nearby_hosts.mjs';

if (missing) console.log(`# skipped: ${missing}`);

describe('the account screens, two programs', { skip: missing || false }, () => {
  const rig = accountRig({ artifacts: 'accounts' });

  test('an account made from the welcome screen by its mailed code, and a user name claimed on Profile', async () => {
    const x = await rig.start('X', 1);
    await createAccountFromWelcome(x, rig.server, { name: 'Xavier', email: 'xavier@example.com' });
    const profile = await claimUsername(x, 'xavier');
    assert.match(profile, /xavier@example\.com/);
    assert.doesNotMatch(profile, /Claim username/);
    const link = await invoke(x.s, 'server_link_status');
    assert.equal(link.username, 'xavier');
    assert.deepEqual(link.handles, ['xavier@example.com']);
  });

  test('adding a device: X shows six digits, Y types them, both show the same six words, X confirms, and Y is in X\'s account', async () => {
    const x = rig.hosts.X;
    const y = await rig.start('Y', 2);
    await throughSettings(x, ['Devices', 'Add a device to your account'], 'enroll-offer');
    await clickUntil(x, 'Show the QR code');
    const digits = await showing(x, '[data-testid=enroll-offer] .qv-sas', /^\d{6}$/);
    assert.match(await textOf(x.s, '[data-testid=enroll-offer] .qv-mono'), /^qv-enroll:\/\/v1\//);

    // Y, with no account, links from a signed-in device.
    await showing(y, '#root', /quorvane/);
    await until("Y's have-account button", () => y.s.run("const b = document.querySelector('[data-testid=have-account]'); if (b) b.click(); return !!b;"));
    await clickUntil(y, 'Link from a signed-in device');
    // The offer is heard on the LAN before the digits are typed, as a person
    // sees it listed under the field.
    await until("X's offer on Y's page", () => y.s.run("return [...document.querySelectorAll('[data-testid=enroll-join] button')].some((b) => /^Join (?!this account)/.test(b.textContent))"));
    await typeUntil(y, '[data-testid=enroll-join] input', digits);
    await clickUntil(y, 'Join this account');

    const words = {};
    for (const h of [y, x]) {
      words[h.label] = await showing(h, '[data-testid=enroll-sas] .qv-words', /^(1\. [a-z]+)(\d\. [a-z]+){5}$/);
      await rig.shot(h, 'add-device-words');
    }
    assert.equal(words.X, words.Y);
    assert.match(await textOf(y.s, '[data-testid=enroll-sas]'), /only the device that opened the code can complete the join/);
    await clickUntil(x, 'They match — add the device');
    for (const h of [x, y]) await showing(h, '[data-testid=enroll-done]', /DEVICE ADDED/);
    assert.match(await textOf(y.s, '[data-testid=enroll-done]'), /This device joined the account/);

    const accountOf = async (h) => (await invoke(h.s, 'server_link_status'))?.account_id;
    const xAccount = await accountOf(x);
    assert.match(xAccount, /^[0-9a-f]{64}$/);
    assert.equal(await until("Y's account", async () => (await invoke(y.s, 'get_account_id')) || undefined), xAccount);
    // Y's Profile names X's account: its user name and its address.
    const profile = await until("Y's Profile naming X's account", async () => {
      const t = await toProfile(y);
      return /@xavier/.test(t) && /xavier@example\.com/.test(t) ? t : undefined;
    });
    assert.match(profile, /USERNAME\s*@xavier/);
  });

  test('the recovery screen reveals twelve words and records that they were saved; a preset avatar shows on Profile', async () => {
    const x = rig.hosts.X;
    assert.deepEqual(await invoke(x.s, 'recovery_phrase_status'), { exists: false, confirmed: false });
    await throughSettings(x, ['Security & privacy', 'Recovery phrase'], 'recovery-phrase');
    await clickUntil(x, 'Reveal phrase');
    const words = await until('twelve words', () => x.s.run("const l = [...document.querySelectorAll('[data-testid=recovery-phrase] .qv-words li')].map((e) => e.textContent); return l.length ? l : null;"));
    assert.equal(words.length, 12);
    for (const w of words) assert.match(w, /^[a-z]+$/);
    assert.deepEqual(await invoke(x.s, 'recovery_phrase_status'), { exists: true, confirmed: false });
    await clickUntil(x, 'I have saved my recovery phrase');
    await until('the confirmation recorded', async () => (await invoke(x.s, 'recovery_phrase_status'))?.confirmed);
    await clickUntil(x, 'Hide phrase');
    assert.equal(await x.s.run("return document.querySelectorAll('[data-testid=recovery-phrase] .qv-words li').length"), 0);

    await toProfile(x);
    await until('the fox preset', () => x.s.run("const b = document.querySelector(\"[data-testid=avatar-preset][data-preset='fox']\"); if (b) b.click(); return !!b;"));
    await until('the avatar shown', async () => (await x.s.run("return document.querySelector('[data-testid=profile] [data-testid=avatar]')?.dataset.avatar")) === 'preset:fox');
    // The account's own summary holds it, not only the page.
    assert.equal((await invoke(x.s, 'server_link_status')).avatar, 'preset:fox');
    await rig.shot(x, 'profile-avatar');
  });
});
