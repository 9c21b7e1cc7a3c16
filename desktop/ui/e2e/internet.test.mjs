// Two people on networks that share nothing, from their windows (labels net
// and gui): Alice's two devices A and B on a LAN of their own, each with an
// uplink to host s; Bob's C on a network that reaches only s; coturn in s;
// the test account server reached on each host's own loopback; D, a fourth
// machine of Alice's, on qv-invoke. Each program is the real one, fresh,
// under a WebDriver of its own, and acts only where a person would. A picture
// of both pages is kept at each step in QV_E2E_ARTIFACTS/internet. The sends
// to Bob skip, saying why, in a program without the transfer offer commands.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { accountRig, answerCard, answerOfferOn, downloadFromMailbox, leaveInMailbox, offerCard, sendToFriendFromWindow, sendToOfflineFriendFromWindow, stepServerClock, claimUsername, clickUntil, createAccountFromWelcome, listingFriend, mailedCode, missing as missingHosts, sendsToFriends, throughSettings, typeUntil } from './account_hosts.mjs';
import { missingForInternet } from './internet_net.mjs';
import { composeAndSend, historyOf, hostFolder, hostOf, invoke, onPath, openInFlight, record, seen, showing, startHub, startInvokeHost, textOf, toTab, until } from './nearby_hosts.mjs';
import { BLOCK, randomFile, sha256 } from './nearby_rig.mjs';
import { copyOnDisplay, pasteOnDisplay, startDisplay } from './own_display.mjs';
import { patternPng } from './png.mjs';
import { childrenOf } from './webdriver.mjs';
import { openShareLink } from './share_opener.mjs';

const missing = missingHosts || missingForInternet();
const invokeBin = process.env.QV_INVOKE_BIN;
// What the clipboard step needs beyond the suite: a display for B alone, and a clipboard tool.
const hubBin = process.env.QV_BLE_HUB_BIN;
const noHub = !hubBin || !existsSync(hubBin) ? 'QV_BLE_HUB_BIN names no qv-ble-hub' : false;
const noOwnDisplay = ['Xvfb', 'xclip', 'nsenter'].filter((p) => !onPath(p)).map((p) => `${p} is missing`)[0] ?? false;
if (missing) console.log(`# skipped: ${missing}`);

// The WebRTC trace names the pair ICE selected.
const LOG = process.env.QV_E2E_LOG ?? 'qv=info,qv::transport::webrtc=debug';

// The files under `folder` whose bytes hold `text`, one a line ('' for none).
function filesNaming(folder, text) {
  try {
    return execFileSync('grep', ['-rl', '--', text, folder], { encoding: 'utf8' }).trim();
  } catch {
    return '';  // grep found none
  }
}

// The rows of `h`'s Devices screen (Settings → Devices): each row's text.
async function ownDeviceRows(h) {
  await throughSettings(h, ['Devices'], 'settings-devices');
  return h.s.run("return [...document.querySelectorAll('[data-testid=settings-devices] button.qv-row')].map((r) => r.textContent).filter((t) => !t.startsWith('Add a device'))");
}

// A Devices row's device name (the row's text before its status).
const deviceName = (row) => row.replace(/(Online|Offline|This device|Last seen).*$/, '').trim();

// On `h`'s Devices screen: the row of the device named `name`, opened.
async function openOwnDevice(h, name) {
  await throughSettings(h, ['Devices'], 'settings-devices');
  await until(`${name}'s row on ${h.label}'s Devices`, () => h.s.run("const r = [...document.querySelectorAll('[data-testid=settings-devices] button.qv-row')].find((e) => e.textContent.startsWith(arguments[0])); if (r) r.click(); return !!r;", [name]));
  return showing(h, '[data-testid=device-detail]', new RegExp(name));
}

// Until `h`'s Home shows the friend `who`'s device row matching `re`: its text.
const friendOnHome = async (h, who, re) => {
  await toTab(h.s, 'Home');
  return until(`${who}'s device ${re} on ${h.label}'s Home`, () => h.s.run("return [...document.querySelectorAll('[data-testid=device-row]')].map((e) => e.textContent).find((t) => t.includes(arguments[0]) && new RegExp(arguments[1]).test(t))", [`@${who} · `, re.source]));
};

// Until the top row of `h`'s Activity satisfies `ok`: its text and path chip.
const topActivityRow = (h, what, ok) =>
  until(`${h.label}'s Activity row ${what}`, async () => {
    const rows = await historyOf(h);
    const r = await h.s.run("const e = document.querySelector('[data-testid=history-row]'); return e && { text: e.textContent, tier: e.querySelector('[data-testid=tier]')?.textContent ?? '' };");
    return r && ok(r, rows) ? r : undefined;
  });

describe('two people across networks, from their windows', { skip: missing || false }, () => {
  const rig = accountRig({ artifacts: 'internet', internet: true });
  const both = async (step, hosts = Object.values(rig.hosts)) => {
    for (const h of hosts) await rig.shot(h, step);
  };
  const names = {};
  let live = false;
  // B's clipboard must be its own: B's program runs on a display of its own.
  let bDisplay;
  let hub;
  const copies = [];
  before(async () => {
    if (!noOwnDisplay) bDisplay = await startDisplay();
  });
  // Registered after the rig's: the programs have ended before their display goes.
  after(async () => {
    while (copies.length) copies.pop()();
    hub?.kill();
    await bDisplay?.stop();
  });

  test("A's first start creates Alice's account from the welcome; Settings show the account and the device; the recovery screen reveals twelve words", async () => {
    const a = await rig.start('A', 'a', { QV_LOG: LOG });
    // A wrong code first: a clear error, and the page stays where the code is typed.
    await createAccountFromWelcome(a, rig.server, { name: 'Alice', email: 'alice@example.com', wrongFirst: '000000' });
    await claimUsername(a, 'alice');
    await toTab(a.s, 'Settings');
    assert.match(await textOf(a.s, "[data-testid=settings]"), /alice@example\.com\s*ACCOUNT\s*Devices/);
    const rows = await until("A's own device on Devices", async () => {
      const r = await ownDeviceRows(a);
      return r.length === 1 ? r : undefined;
    });
    names.A = deviceName(rows[0]);
    await throughSettings(a, ['Security & privacy', 'Recovery phrase'], 'recovery-phrase');
    await clickUntil(a, 'Reveal phrase');
    const words = await until('twelve words', () => a.s.run("const l = [...document.querySelectorAll('[data-testid=recovery-phrase] .qv-words li')].map((e) => e.textContent); return l.length ? l : null;"));
    assert.equal(words.length, 12);
    rig.words = words;
    await both('account');
    await clickUntil(a, 'Hide phrase');
  });

  test('B joins by the six digits A shows; both pages show the same six words; both rosters list A and B', async () => {
    const a = rig.hosts.A;
    const b = await rig.start('B', 'a2', { QV_LOG: LOG, ...(bDisplay ? { DISPLAY: bDisplay.display } : {}) });
    await throughSettings(a, ['Devices', 'Add a device to your account'], 'enroll-offer');
    await clickUntil(a, 'Show the QR code');
    const digits = await showing(a, '[data-testid=enroll-offer] .qv-sas', /^\d{6}$/);
    await showing(b, '#root', /quorvane/);
    await until("B's have-account button", () => b.s.run("const e = document.querySelector('[data-testid=have-account]'); if (e) e.click(); return !!e;"));
    await clickUntil(b, 'Link from a signed-in device');
    await until("A's offer heard on B's LAN", () => b.s.run("return [...document.querySelectorAll('[data-testid=enroll-join] button')].some((e) => /^Join (?!this account)/.test(e.textContent))"));
    // A code no device shows: refused in words, and the right one still joins.
    const wrong = String((Number(digits) + 1) % 1_000_000).padStart(6, '0');
    await typeUntil(b, '[data-testid=enroll-join] input', wrong);
    await clickUntil(b, 'Join this account');
    assert.match(await showing(b, '[data-testid=enroll-failed]', /Couldn't add the device/), /No device showing that code was heard/);
    await rig.shot(b, 'wrong-enrollment-code');
    await clickUntil(b, 'Try again');
    await until("B's code field again", async () => {
      if (await b.s.run("return !!document.querySelector('[data-testid=enroll-join] input')")) return true;
      await b.s.run("const e = document.querySelector('[data-testid=have-account]') ?? [...document.querySelectorAll('button')].find((x) => x.textContent.trim().startsWith('Link from a signed-in device')); e?.click();");
      return false;
    });
    await typeUntil(b, '[data-testid=enroll-join] input', digits);
    await clickUntil(b, 'Join this account');
    const words = {};
    for (const h of [b, a]) words[h.label] = await showing(h, '[data-testid=enroll-sas] .qv-words', /^(1\. [a-z]+)(\d\. [a-z]+){5}$/);
    assert.equal(words.A, words.B);
    await both('six-words');
    await clickUntil(a, 'They match — add the device');
    for (const h of [a, b]) await showing(h, '[data-testid=enroll-done]', /DEVICE ADDED/);
    const account = (await invoke(a.s, 'server_link_status')).account_id;
    assert.equal(await until("B's account", async () => (await invoke(b.s, 'get_account_id')) || undefined), account);
    for (const h of [a, b]) {
      const rows = await until(`two devices on ${h.label}'s Devices`, async () => {
        const r = await ownDeviceRows(h);
        return r.length === 2 ? r : undefined;
      });
      assert.equal(rows.length, 2, JSON.stringify(rows));
    }
    names.B = (await ownDeviceRows(a)).map(deviceName).find((n) => n !== names.A);
    assert.ok(names.B, 'B has a name on A');
    await both('roster');
  });

  test("Bob makes his account on C; Alice asks for him by user name; he accepts; both list the other; A shows Bob online while C runs and offline once C quits", async () => {
    const a = rig.hosts.A;
    const c = await rig.start('C', 'b', { QV_LOG: LOG });
    await createAccountFromWelcome(c, rig.server, { name: 'Bob', email: 'bob@example.com' });
    await claimUsername(c, 'bob');
    // A user name no one holds: refused in words, nothing sent.
    await throughSettings(a, ['Friends', 'Add a friend'], 'add-friend');
    await typeUntil(a, "[data-testid=add-friend] input[placeholder='username or e-mail']", '@nobody-here');
    await clickUntil(a, 'Send request');
    assert.doesNotMatch(await showing(a, '[data-testid=add-friend]', /not|no one|couldn/i), /Request sent/);
    await rig.shot(a, 'unknown-username');
    await typeUntil(a, "[data-testid=add-friend] input[placeholder='username or e-mail']", '@bob');
    await clickUntil(a, 'Send request');
    await showing(a, '[data-testid=add-friend] .qv-card', /Request sent/);
    await throughSettings(c, ['Friends'], 'friends');
    await showing(c, '[data-testid=friends]', /alice\s*Accept\s*Decline/);
    await both('friend-request', [a, c]);
    await clickUntil(c, 'Accept');
    await listingFriend(c, 'alice');
    await toTab(a.s, 'Settings');
    await throughSettings(a, ['Friends'], 'friends');
    await listingFriend(a, 'bob');
    assert.match(await friendOnHome(a, 'bob', /Online/), /@bob · Online/);
    await both('friends-online', [a, c]);
    live = await sendsToFriends(a);

    await rig.stop('C');
    // C's last ping ages past the server's online window at once: A's next beat hears Bob offline.
    await stepServerClock(rig.server, 61);
    assert.doesNotMatch(await friendOnHome(a, 'bob', /Offline|Last seen/), /Online/);
    await rig.shot(a, 'friend-offline');
  });

  // The LAN road reaches nobody once the LAN is cut, so the own-device
  // ladder's server rung carries the send.
  test("a send from A's window to Alice's own B with every direct path dropped goes through coturn; A's Activity row and log name the relayed pair", async () => {
    const a = rig.hosts.A;
    const b = rig.hosts.B;
    // Alice takes B away from home: nothing crosses the LAN, and s forwards
    // nothing between the uplinks; only the relay at s is left.
    rig.net.lan('cut');
    rig.net.forward('nothing');
    const before = rig.net.allocations();
    const file = randomFile(path.join(rig.dir, 'relayed', 'through the relay.bin'), 3 * 1024 * 1024 + 1);
    a.answer({ open: [file] });
    await openOwnDevice(a, names.B);
    await clickUntil(a, 'Send');
    await composeAndSend(a, [file]);
    await showing(a, '[data-testid=progress] .qv-kicker', /TRANSFERRING TO|TRANSFER COMPLETE/);
    const landed = path.join(await invoke(b.s, 'get_download_dir'), 'through the relay.bin');
    const want = await sha256(file);
    await until("the file on B's disk", async () => (await sha256(landed).catch(() => '')) === want);
    // Alice's own device: no consent card on B.
    assert.equal(await b.s.run("return document.querySelectorAll('[data-testid=incoming-offers], [data-testid=nearby-incoming]').length"), 0);
    const rows = await until("A's Activity row of the send", async () => {
      await historyOf(a);
      const r = await a.s.run("return [...document.querySelectorAll('[data-testid=history-row]')].map((e) => ({ text: e.textContent, tier: e.querySelector('[data-testid=tier]')?.textContent ?? '' }))");
      return r.length && /completed|Sent|Delivered/i.test(r[0].text) ? r : undefined;
    });
    assert.equal(rows[0].tier, 'RELAY', JSON.stringify(rows[0]));
    assert.ok(rig.net.allocations() > before, 'coturn granted no allocation for the send');
    await both('relayed-send', [a, b]);
    assert.match(a.driver.log.text, /ice: selected candidate pair[^\n]* (local|remote)=relay /);
    assert.equal(readFileSync(landed).length, 3 * 1024 * 1024 + 1);
    rig.net.forward('everything');
    rig.net.lan('mend');
  });

  test("text copied on A's display lands in B's CLIPBOARD through the programs; a picture and a file copied on A open from B's paste mount with their bytes", { skip: noOwnDisplay }, async () => {
    const a = rig.hosts.A;
    const b = rig.hosts.B;
    for (const h of [a, b]) {
      await toTab(h.s, 'Clipboard');
      await clickUntil(h, 'Turn on clipboard sharing');
      await showing(h, '[data-testid=clipboard]', /SYNCED ACROSS YOUR DEVICES/);
    }
    const onA = process.env.DISPLAY;
    const onB = bDisplay.display;
    const text = `copied on A at ${Date.now()}`;
    copies.push(copyOnDisplay(onA, 'UTF8_STRING', text));
    await until("A's text in B's CLIPBOARD", async () => pasteOnDisplay(onB, 'UTF8_STRING') === text);
    await showing(b, '[data-testid=clipboard]', new RegExp(text));
    await both('clipboard-text', [a, b]);

    // What B's clipboard offers from its paste mount for a copy on A that
    // `match` picks, once A's program sent it. A copy the program did not see
    // the window focused for (another suite's window on A's display may hold
    // the focus) asks once whether to sync copied files. The card closes once
    // the answer is kept: copied again before then, the copy is refused again
    // and asks no more.
    const consent = "[data-testid=files-consent]";
    const inPasteMount = (what, copy, match) =>
      until(what, async () => {
        if (await a.s.run(`return !!document.querySelector('${consent}')`)) {
          await rig.shot(a, 'clipboard-files-consent');
          await clickUntil(a, 'I accept the risk — always sync');
          await until("A's consent kept", async () => !(await a.s.run(`return !!document.querySelector('${consent}')`)));
          copy();
          return undefined;
        }
        return pasteOnDisplay(onB, 'text/uri-list').split(/\r?\n/).filter((u) => u.startsWith('file://')).map((u) => fileURLToPath(u))
          .find((p) => match(p) && p.includes('/quorvane-clips/'));
      });
    // The mount is B's program's own (its host's mount namespace): opened there.
    const openOnB = (p) => execFileSync('nsenter', ['-t', String(b.driver.proc.pid), '-m', '--', 'cat', p], { maxBuffer: 64 << 20, timeout: 60_000 });

    // A picture copied on A (as an image viewer copies one) is B's to paste, with its bytes.
    const picture = patternPng(48, 32);
    const copyPicture = () => copies.push(copyOnDisplay(onA, 'image/png', picture));
    copyPicture();
    const pictureOnB = await inPasteMount("A's picture in B's paste mount", copyPicture, (p) => p.endsWith('.png'));
    assert.ok(openOnB(pictureOnB).equals(picture), `${pictureOnB} opened to other bytes`);
    await both('clipboard-image', [a, b]);

    // A file copied as a file manager copies one.
    const file = randomFile(path.join(rig.dir, 'clip', 'copied on A.bin'), BLOCK + 3);
    const copyFile = () => copies.push(copyOnDisplay(onA, 'x-special/gnome-copied-files', `copy\n${pathToFileURL(file).href}`));
    copyFile();
    const mounted = await inPasteMount("the file in B's paste mount", copyFile, (p) => path.basename(p) === path.basename(file));
    const bytes = openOnB(mounted);
    assert.ok(bytes.equals(readFileSync(file)), `${mounted} opened to ${bytes.length} other bytes`);
    await both('clipboard-file', [a, b]);
    while (copies.length) copies.pop()();
  });

  // Alice's two devices on one BLE medium (the hub's socket reaches every
  // namespace): both programs start again on it, and with their LAN cut each
  // Home shows the other online over Bluetooth. They stay on the hub after.
  test("Bluetooth between A and B: on one BLE medium, with their LAN cut, each Home shows the other online over Bluetooth, and a send from A's window goes with the link carrying it", { skip: noHub }, async () => {
    hub = await startHub(hubBin, path.join(rig.dir, 'ble.sock'));
    for (const [label, host, extra] of [['A', 'a', {}], ['B', 'a2', bDisplay ? { DISPLAY: bDisplay.display } : {}]]) {
      await rig.stop(label);
      // The ladder's choice of rung is on its debug lines.
      await rig.start(label, host, { QV_LOG: `${LOG},qv::svc::nearby=debug`, QV_BLE_HUB: path.join(rig.dir, 'ble.sock'), ...extra });
    }
    rig.net.lan('cut');
    // Alice's other device on `h`'s Home, online over Bluetooth: its name.
    const overBluetooth = (h, not) =>
      until(`Alice's other device online over Bluetooth on ${h.label}'s Home`, async () => {
        await toTab(h.s, 'Home');
        return h.s.run("const r = [...document.querySelectorAll('[data-testid=device-row]')].find((e) => !e.textContent.includes('@') && e.querySelector('.qv-row-label')?.textContent !== arguments[0] && /Online · Bluetooth/.test(e.textContent)); return r?.querySelector('.qv-row-label').textContent;", [not]);
      }).catch(async (e) => {
        throw new Error(`${e.message}; Home: ${JSON.stringify(await h.s.run("return [...document.querySelectorAll('[data-testid=device-row]')].map((e) => e.textContent)"))}; list_unified_devices: ${JSON.stringify(await invoke(h.s, 'list_unified_devices'))}`);
      });
    try {
      // B's name on A may have moved on from the one it joined with (the
      // clipboard's connection names the host): the rest of the road uses this one.
      names.B = await overBluetooth(rig.hosts.A, names.A);
      assert.equal(await overBluetooth(rig.hosts.B, names.B), names.A);
      await both('bluetooth', [rig.hosts.A, rig.hosts.B]);

      // A send from A's window to B while only Bluetooth joins them nearby:
      // the link carries the send's control, and the file lands whole.
      const [a, b] = [rig.hosts.A, rig.hosts.B];
      const file = randomFile(path.join(rig.dir, 'bluetooth', 'over bluetooth.bin'), BLOCK + 1);
      a.answer({ open: [file] });
      await openOwnDevice(a, names.B);
      await clickUntil(a, 'Send');
      await composeAndSend(a, [file]);
      const landed = path.join(await invoke(b.s, 'get_download_dir'), path.basename(file));
      const want = await sha256(file);
      await until("the file sent with Bluetooth on B's disk", async () => (await sha256(landed).catch(() => '')) === want);
      assert.match(a.driver.log.text, /send ladder: this rung carried the send[^\n]*rung=Ble/);
      await both('bluetooth-send', [a, b]);
    } finally {
      rig.net.lan('mend');
    }
  });

  test("from A's page Alice removes B: B is refused by the server, its page signs out and its data folder no longer holds the account", async () => {
    rig.net.forward('everything');
    rig.net.lan('mend');
    const a = rig.hosts.A;
    const b = rig.hosts.B;
    const account = (await invoke(a.s, 'server_link_status')).account_id;
    // B's name as A lists it now (it can move on from the one B joined with).
    names.B = (await ownDeviceRows(a)).map(deviceName).find((n) => n !== names.A);
    await openOwnDevice(a, names.B);
    // The confirmation is GTK's message dialog, answered by the answers file.
    a.answer({ message: true });
    await clickUntil(a, 'Remove device');
    await until("B gone from A's Devices", async () => {
      const rows = await ownDeviceRows(a);
      return rows.length === 1 && !rows.some((r) => r.startsWith(names.B));
    });
    await showing(b, '#root', /Create an account|I already have an account|quorvane/);
    await until("B's page back at the welcome", () => b.s.run("return !!document.querySelector('[data-testid=create-account]')"));
    assert.deepEqual(await invoke(b.s, 'get_account_id'), { failed: 'no account provisioned on this device' });
    await both('revoked', [a, b]);
    assert.equal(filesNaming(hostFolder(rig.dir, 'B'), account), '', "B's data folder still names the account");
  });

  test('on D Alice recovers her account from the twelve words typed in capitals with extra spaces', async (t) => {
    if (!invokeBin) return t.skip('QV_INVOKE_BIN names no qv-invoke');
    const a = rig.hosts.A;
    const d = startInvokeHost({ label: 'D', ns: rig.nsOf('b'), dir: rig.dir, invokeBin, account: false, env: rig.net.programEnv });
    try {
      for (const [cmd, args] of [['new_core'], ['set_server_url', { url: rig.server.url }], ['request_recovery_otp', { handle: 'alice@example.com' }]]) {
        const answer = await d.call(cmd, args);
        assert.ok('ok' in answer, `D ${cmd}: ${JSON.stringify(answer)}`);
      }
      // The sign-up's code was taken when it was typed: what the server holds now is the recovery's.
      const code = await mailedCode(rig.server, 'alice@example.com');
      const phrase = `  ${rig.words.map((w) => w.toUpperCase()).join('   ')}  `;
      const recovered = await d.call('recover_account', { handle: 'alice@example.com', otpCode: code, phrase, deviceName: 'Host D', deviceType: 'desktop' });
      assert.equal(recovered.ok, (await invoke(a.s, 'server_link_status')).account_id, JSON.stringify(recovered));
      rig.recovered = true;
    } finally {
      await d.stop();
    }
  });

  // D signed its own certificate, so A learns of it from the server: its
  // next presence beat names a roster version A has not taken, and the roster
  // pull that follows brings D into A's list.
  test("A's Devices list A and D, and B stays out", async (t) => {
    if (!rig.recovered) return t.skip('D did not recover the account');
    const a = rig.hosts.A;
    const rows = await until("A and D on A's Devices", async () => {
      const r = await ownDeviceRows(a);
      return r.length === 2 && r.some((x) => x.startsWith('Host D')) ? r : undefined;
    }, 60_000);
    assert.ok(!rows.some((r) => r.startsWith(names.B)), JSON.stringify(rows));
    await rig.shot(a, 'recovered');
  });

  // The folder Alice sends Bob: sizes at the edges of a block, and a name
  // with spaces and letters beyond ASCII. The 256 MiB file joins it only
  // with QV_E2E_LARGE=1 (the demo's and the bench's size, not the suite's).
  // Each row's names are its own: a second file of one name would land
  // beside the first under a name of its own.
  const folderFiles = (row) => [
    [`one byte ${row}.bin`, 1],
    [`a block ${row}.bin`, BLOCK],
    [`a block and one ${row}.bin`, BLOCK + 1],
    [`Été à Zürich — notes ${row}.txt`, 4096],
    ...(process.env.QV_E2E_LARGE === '1' ? [[`large 256 MiB ${row}.bin`, 256 * 1024 * 1024]] : []),
  ].map(([name, size]) => randomFile(path.join(rig.dir, 'to-bob', row, name), size));

  // Until every file of `files` lies byte-identical in `h`'s download folder.
  const landedOn = async (h, files) => {
    const downloads = await invoke(h.s, 'get_download_dir');
    for (const f of files) {
      const want = await sha256(f);
      await until(`${path.basename(f)} on ${h.label}'s disk`, async () => (await sha256(path.join(downloads, path.basename(f))).catch(() => '')) === want);
    }
    return downloads;
  };

  for (const [row, forwarding, tier] of [['direct', 'udp', 'P2P'], ['relayed', 'nothing', 'RELAY']]) {
    test(`Alice sends Bob a folder from A's window; C's card names her and the count; Accept; the files land byte-identical (${row})`, async (t) => {
      if (!live) return t.skip('this program cannot yet offer a file to a friend');
      const a = rig.hosts.A;
      const c = rig.hosts.C ?? (await rig.start('C', 'b', { QV_LOG: LOG }));
      await friendOnHome(a, 'bob', /Online/);
      rig.net.forward(forwarding);
      const files = folderFiles(row);
      // This send's rows are the ones past those already listed.
      const listed = new Map([[a, (await historyOf(a)).length], [c, (await historyOf(c)).length]]);
      await sendToFriendFromWindow(a, 'bob', files);
      assert.match(await offerCard(c, 'alice'), new RegExp(`${files.length} files`));
      await both(`offer-${row}`, [a, c]);
      await answerCard(c, 'Accept');
      const downloads = await landedOn(c, files);
      t.diagnostic(`C holds the ${files.length} files in ${downloads}, byte-identical`);
      // A live send's record names the device it went to or came from.
      for (const [h, other, verb] of [[a, hostOf('C'), 'To'], [c, hostOf('A'), 'From']]) {
        const top = await topActivityRow(h, `naming ${other}`, (r, rows) => rows.length > listed.get(h) && r.text.includes(other));
        assert.match(top.text, new RegExp(`${verb} ${other}`));
        // The answering side is not told the pair ICE selected: its row says
        // only that the files came over WebRTC.
        const tiers = h === c && tier === 'RELAY' ? ['P2P', 'RELAY'] : [tier];
        assert.ok(tiers.includes(top.tier), JSON.stringify(top));
      }
      await both(`sent-${row}`, [a, c]);
      rig.net.forward('everything');
    });
  }

  test("the sealed mailbox: with C gone, a file for Bob waits on the server, sealed; C starts again and it lands, and the server's item goes", async (t) => {
    if (!live) return t.skip('this program cannot yet offer a file to a friend');
    const a = rig.hosts.A;
    await rig.stop('C');
    await stepServerClock(rig.server, 61);
    await friendOnHome(a, 'bob', /Offline|Last seen/);
    const [file] = [randomFile(path.join(rig.dir, 'mailbox', 'while you were away.bin'), BLOCK + 4096)];
    await sendToOfflineFriendFromWindow(a, 'bob', [file]);
    t.diagnostic(`A's page offered "${await leaveInMailbox(a)}"`);
    // A's Activity lists the send as left in the mailbox.
    const row = await topActivityRow(a, 'of the mailbox send', (r) => r.tier === 'MAILBOX');
    assert.match(row.text, /bob/i);
    await rig.shot(a, 'mailbox-waiting');
    // What the server stores holds no 64-byte run of the file.
    const stored = await until('the item on the server', async () => {
      const r = await (await fetch(`http://127.0.0.1:${rig.server.port}/_test/mailbox`)).json();
      return r.items.some((i) => i.finalized) ? r.items : undefined;
    });
    const plain = readFileSync(file);
    const blocks = Buffer.concat(stored.flatMap((i) => i.blocks.map((b) => Buffer.from(b.data, 'base64'))));
    for (let at = 0; at + 64 <= plain.length; at += 4096) assert.equal(blocks.indexOf(plain.subarray(at, at + 64)), -1, `plaintext at ${at} stored`);
    const c = await rig.start('C', 'b', { QV_LOG: LOG });
    // The item names its sender by the first characters of her account id.
    const alice = String(await invoke(a.s, 'get_account_id')).slice(0, 8);
    await downloadFromMailbox(c, alice);
    await landedOn(c, [file]);
    // Bob's Activity lists what came through the mailbox, as from Alice.
    const got = await topActivityRow(c, 'of the mailbox item', (r) => r.tier === 'MAILBOX');
    assert.match(got.text, /From /);
    await until("the server's item gone", async () => {
      const r = await (await fetch(`http://127.0.0.1:${rig.server.port}/_test/mailbox`)).json();
      return r.items.every((i) => i.completed || !i.finalized);
    });
    await both('mailbox-landed', [a, c]);
  });

  test("Alice makes a group with Bob from A's window and sends it a file; Bob's side gets it live or from the mailbox; both Activity rows", async (t) => {
    if (!live) return t.skip('this program cannot yet offer a file to a friend');
    const a = rig.hosts.A;
    const c = rig.hosts.C ?? (await rig.start('C', 'b', { QV_LOG: LOG }));
    await friendOnHome(a, 'bob', /Online/);
    await toTab(a.s, 'Groups');
    await clickUntil(a, 'New group');
    await typeUntil(a, "[data-testid=group-edit] input[placeholder='Group name']", 'Weekend trip');
    await until("Bob's box on A's new group", () => a.s.run("const l = [...document.querySelectorAll('[data-testid=group-edit] label.qv-row')].find((e) => /bob/i.test(e.textContent)); const box = l?.querySelector('input'); if (box && !box.checked) box.click(); return !!box?.checked;"));
    await showing(a, '[data-testid=group-edit] .qv-kicker', /1 SELECTED/);
    await clickUntil(a, 'Create group');
    // The screen closes itself once the group is made: a page opened before
    // that would be closed in its place.
    await until('the new group made', async () => !(await a.s.run("return !!document.querySelector('[data-testid=group-edit]')")));
    const file = randomFile(path.join(rig.dir, 'group', 'for the trip.bin'), BLOCK + 17);
    const listed = new Map([[a, (await historyOf(a)).length], [c, (await historyOf(c)).length]]);
    await toTab(a.s, 'Groups');
    await until("the group's row on A's Groups", () => a.s.run("const r = [...document.querySelectorAll('[data-testid=groups] button.qv-row')].find((e) => e.textContent.startsWith('Weekend trip')); if (r) r.click(); return !!r;"));
    await showing(a, '[data-testid=group-detail]', /Weekend trip/);
    a.answer({ open: [file] });
    await clickUntil(a, 'Send files to this group');
    // The group's page names each member's lane once the send is out.
    const member = await showing(a, '[data-testid=group-detail]', /WAITING FOR THEM|IN THEIR MAILBOX|OFFERED|DELIVERED|FETCHED|ACCEPTED/);
    await both('group-sent', [a, c]);
    if (/IN THEIR MAILBOX/.test(member)) {
      await downloadFromMailbox(c, String(await invoke(a.s, 'get_account_id')).slice(0, 8));
    } else {
      assert.match(await offerCard(c, path.basename(file)), /alice/);
      await answerOfferOn(c, path.basename(file), 'Accept');
    }
    await landedOn(c, [file]);
    // Each side's record of it names the other device.
    for (const [h, re] of [[a, new RegExp(`To ${hostOf('C')}.*Delivered`)], [c, new RegExp(`From ${hostOf('A')}.*Received`)]]) {
      const row = await topActivityRow(h, 'of the group send', (r, rows) => rows.length > listed.get(h) && re.test(r.text));
      t.diagnostic(`${h.label}'s Activity: ${row.text} [${row.tier}]`);
    }
    await both('group-landed', [a, c]);
  });

  test("Alice shares a file by link from A's window; the link opened with its password gives the bytes; once she revokes it, it is refused", async () => {
    const a = rig.hosts.A;
    const file = randomFile(path.join(rig.dir, 'share', 'for anyone with the link.bin'), 1024 * 1024 + 5);
    await toTab(a.s, 'Home');
    await until("A's send-or-share menu", () => a.s.run("const m = document.querySelector('[data-testid=home] .qv-menu'); if (!m) document.querySelector('[data-testid=home] button.qv-plus')?.click(); return !!document.querySelector('[data-testid=home] .qv-menu');"));
    await clickUntil(a, 'Create a public link');
    a.answer({ open: [file] });
    await clickUntil(a, 'Create link');
    const link = await showing(a, '[data-testid=share-url]', /\/s\/[1-9A-HJ-NP-Za-km-z]+$/);
    const password = await showing(a, '[data-testid=share-password]', /^[A-HJ-NP-Za-km-z2-9]{8}$/);
    await rig.shot(a, 'share-created');
    const [got, ...more] = await openShareLink(link, password);
    assert.equal(more.length, 0);
    assert.equal(got.name, path.basename(file));
    assert.ok(got.bytes.equals(readFileSync(file)), 'the share opened to other bytes');
    // A wrong password opens nothing, in the same words as a revoked link.
    const wrong = await openShareLink(link, password === 'AAAAAAAA' ? 'BBBBBBBB' : 'AAAAAAAA').catch((e) => e);
    assert.equal(wrong.status, 404, String(wrong));
    await toTab(a.s, 'Activity');
    await until("the link's row on A's Activity", () => a.s.run("const r = [...document.querySelectorAll('[data-testid=activity] button.qv-row')].find((e) => e.textContent.startsWith('Public link') && e.textContent.includes(arguments[0])); if (r) r.click(); return !!r;", [path.basename(file)]));
    await clickUntil(a, 'Revoke link');
    await until("the link gone from A's Activity", async () => {
      await toTab(a.s, 'Activity');
      return !(await a.s.run("return [...document.querySelectorAll('[data-testid=activity] button.qv-row')].some((e) => e.textContent.startsWith('Public link') && e.textContent.includes(arguments[0]))", [path.basename(file)]));
    });
    const after = await openShareLink(link, password).catch((e) => e);
    assert.equal(after.status, 404, String(after));
    await rig.shot(a, 'share-revoked');
  });

  // Big enough to be caught in flight over the uplinks, small enough for the suite.
  const BIG_FILE = 64 * 1024 * 1024;
  // C's committed bytes of the file in flight, from its page's progress events.
  const committedOnC = async (c) => Math.max(0, ...(await seen(c)).filter(([n]) => n === 'onIncomingProgress').map(([, p]) => p.committed_offset ?? 0));
  // A and C with Bob's program running and A showing him online, s forwarding `forwarding`.
  const bobOnline = async (forwarding) => {
    const a = rig.hosts.A;
    const c = rig.hosts.C ?? (await rig.start('C', 'b', { QV_LOG: LOG }));
    await friendOnHome(a, 'bob', /Online/);
    rig.net.forward(forwarding);
    return { a, c };
  };
  // A live send to Bob from A's window of a file big enough to be caught in
  // flight, accepted on C: answers the file once C has committed some of it.
  const sendCaughtInFlight = async (a, c, name) => {
    const file = randomFile(path.join(rig.dir, 'faults', name), BIG_FILE);
    await record(c, ['onIncomingProgress']);
    await sendToFriendFromWindow(a, 'bob', [file]);
    assert.match(await offerCard(c, name), /alice/);
    await answerOfferOn(c, name, 'Accept');
    await until('some of the file committed on C', async () => (await committedOnC(c)) > 0);
    return file;
  };

  // A live send's blocks run between the two programs, but its commits come
  // back over the session's control line through the server: a server that
  // stops mid-file holds the send, with neither page calling it failed, and
  // once the server is back it goes on and the file lands whole.
  test('the server stopped mid-send: neither window calls the send failed; once the server is back it goes on, the file lands whole and both records say so', async (t) => {
    if (!live) return t.skip('this program cannot yet offer a file to a friend');
    const { a, c } = await bobOnline('udp');
    const listed = new Map([[a, (await historyOf(a)).length], [c, (await historyOf(c)).length]]);
    const logFrom = new Map([[a, a.driver.log.text.length], [c, c.driver.log.text.length]]);
    const file = await sendCaughtInFlight(a, c, 'while the server was away.bin');
    await rig.serverAway();
    t.diagnostic(`the server stopped with ${await committedOnC(c)} bytes of ${BIG_FILE} committed on C`);
    try {
      assert.doesNotMatch(await showing(a, '[data-testid=progress] .qv-kicker', /TRANSFERRING TO BOB|TRANSFER COMPLETE|TRANSFER FAILED/), /FAILED/);
      await openInFlight(c);
      await both('server-away', [a, c]);
      t.diagnostic(`while the server is away A reads "${await textOf(a.s, '[data-testid=progress]')}", C "${await textOf(c.s, '#root')}"`);
    } finally {
      await rig.serverBack();
    }
    try {
      await landedOn(c, [file]);
      for (const [h, re] of [[a, new RegExp(`To ${hostOf('C')}.*Delivered`)], [c, new RegExp(`From ${hostOf('A')}.*Received`)]]) {
        await topActivityRow(h, 'of the send the outage did not stop', (r, rows) => rows.length > listed.get(h) && re.test(r.text));
      }
    } catch (e) {
      // What each side's program said of the send, for a failure seen only under load.
      for (const h of [a, c]) {
        const said = h.driver.log.text.slice(logFrom.get(h)).split('\n')
          .filter((l) => /WARN|ERROR|session|signal|attempt|verif|mirror|wire/i.test(l)).slice(-60).map((l) => l.slice(0, 300));
        t.diagnostic(`${h.label}'s log since the send:\n${said.join('\n')}`);
      }
      throw e;
    }
    await both('server-back', [a, c]);
    rig.net.forward('everything');
  });

  // A program killed mid-file keeps nothing under the file's name; the
  // sender's page says the send failed, and a friend's send is not resumed
  // by itself: Alice's Retry from her Activity sends it again once Bob's
  // program is back, and it lands whole.
  test("kill -9 of C mid-receive: A's page says the send failed in its own words for the cause and keeps one record of it; nothing lies under the file's name on C; C back, Alice's Retry sends it whole", async (t) => {
    if (!live) return t.skip('this program cannot yet offer a file to a friend');
    const { a, c } = await bobOnline('udp');
    const file = await sendCaughtInFlight(a, c, 'cut short.bin');
    const downloads = await invoke(c.s, 'get_download_dir');
    const program = childrenOf(c.driver.proc.pid).find((pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('quorvane'));
    assert.ok(program, "C's program among its driver's children");
    const logFrom = a.driver.log.text.length;
    process.kill(program, 'SIGKILL');
    // The sender hears nothing from a killed receiver on a direct path: its
    // stream stalls (a minute without drain), or the attempt's ceiling ends it
    // (two minutes from its start, seen at the next half-minute without
    // progress), whichever comes first.
    const failed = await showing(a, '[data-testid=progress]', /TRANSFER FAILED/, 150_000);
    assert.match(failed, /TO BOB[^]*Not sent/);
    // The cause in the catalogue's line (or, once the record is in, the
    // page's words for that code), never the core's text.
    assert.match(failed, /The connection to the other device was lost\. \(E-2901\)|Connection lost\. Retry continues from where it stopped\./);
    assert.doesNotMatch(failed, /peer offline|transport error/);
    await rig.shot(a, 'killed-mid-receive');
    // One send, one record, however many attempts the accepted offer made
    // before it gave up.
    await until("the end of A's attempts at the accepted offer", async () => /post_accept: retries exhausted/.test(a.driver.log.text.slice(logFrom)), 180_000);
    const rows = await historyOf(a);
    assert.equal(rows.filter((t) => t.includes('Not sent') && t.includes('64 MB')).length, 1, JSON.stringify(rows));
    await rig.stop('C');
    assert.ok(!readdirSync(downloads).includes(path.basename(file)), 'a partial file under the final name');
    const c2 = await rig.start('C', 'b', { QV_LOG: LOG });
    await friendOnHome(a, 'bob', /Online/);
    await toTab(a.s, 'Activity');
    await until("A's record of the cut send", () => a.s.run("const r = [...document.querySelectorAll('[data-testid=history-row]')].find((e) => e.textContent.includes(arguments[0]) && e.textContent.includes(arguments[1]) && e.textContent.includes('Not sent')); if (r) r.click(); return !!r;", [`To ${hostOf('C')}`, '64 MB']));
    await clickUntil(a, 'Retry');
    // The retried session asks on whichever card C shows for it: Accept there.
    const card = await until("C's card for the retried send", () => c2.s.run(`const name = arguments[0];
      const session = document.querySelector('[data-testid=nearby-incoming]');
      if (session?.textContent.includes(name)) return session.textContent;
      const row = [...document.querySelectorAll('[data-testid=incoming-offers] li')].find((e) => e.textContent.includes(name));
      return row?.textContent;`, [path.basename(file)]));
    t.diagnostic(`C's card: ${card}`);
    await both('killed-retried', [a, c2]);
    if (await c2.s.run("return !!document.querySelector('[data-testid=nearby-incoming]')?.textContent.includes(arguments[0])", [path.basename(file)])) await c2.s.click('[data-testid=accept-incoming]');
    else await answerOfferOn(c2, path.basename(file), 'Accept');
    await landedOn(c2, [file]);
    assert.deepEqual(readdirSync(downloads).filter((n) => n.startsWith('cut short')), ['cut short.bin']);
    await topActivityRow(a, 'of the retried send', (r) => new RegExp(`To ${hostOf('C')}.*Delivered`).test(r.text));
    await both('killed-landed', [a, c2]);
    rig.net.forward('everything');
  });
});
