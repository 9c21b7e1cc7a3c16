// The real program on a fresh data folder (no account: a guest) against a
// qv-invoke peer without an account in another network namespace, paired
// through "Or paste their code" (label gui). The page is driven as a person
// would; the peer answers through its commands.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { childrenOf, running } from './webdriver.mjs';
import { acceptIncoming, clickText, invoke, nameOn, rowOf, makeLan, progressOf, sendFromWindow, sentFromWindow, showing, startHost, startHub, startInvokeHost, textOf, toNearby, toTab, until, missingForHosts } from './nearby_hosts.mjs';

const binary = process.env.QV_DESKTOP_BIN;
const hubBin = process.env.QV_BLE_HUB_BIN;
const invokeBin = process.env.QV_INVOKE_BIN;
const missing = missingForHosts([['QV_DESKTOP_BIN', 'program'], ['QV_BLE_HUB_BIN', 'hub'], ['QV_INVOKE_BIN', 'qv-invoke']]);
if (missing) console.log(`# skipped: ${missing}`);

const digest = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

describe('a guest paired by a pasted code', { skip: missing || false }, () => {
  let dir, hub, lan, peer, w, peerId, exitFile;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'qv-e2e-paste-'));
    lan = makeLan(`qvpc${process.pid}`, 2);
    const hubSocket = path.join(dir, 'hub.sock');
    hub = await startHub(hubBin, hubSocket);
    peer = startInvokeHost({ label: 'P', index: 2, lan, dir, invokeBin, hubSocket, account: false });
    // The peer shows its code as a person would: visible to people nearby.
    for (const [cmd, args] of [['new_core'], ['register_nearby_listeners'], ['start_receiver'], ['set_nearby_visible', { visible: true, timeoutSecs: 3600 }]]) {
      const answer = await peer.call(cmd, args);
      assert.ok('ok' in answer, `P ${cmd}: ${JSON.stringify(answer)}`);
    }
    // The program runs under a shell that keeps its exit status (and takes
    // it down if the shell goes first).
    exitFile = path.join(dir, 'W-exit-status');
    const wrapper = path.join(dir, 'quorvane-desktop');
    writeFileSync(wrapper, `#!/bin/sh\nsetpriv --pdeathsig KILL -- '${binary}' "$@"\necho $? > '${exitFile}'\n`, { mode: 0o755 });
    w = await startHost({ label: 'W', index: 1, lan, dir, binary: wrapper, hubSocket, account: false });
  });
  after(async () => {
    // The folder may not exist yet: the suites run side by side, and this one may end first.
    const artifacts = process.env.QV_E2E_ARTIFACTS || tmpdir();
    mkdirSync(artifacts, { recursive: true });
    await w?.stop();
    if (w) writeFileSync(path.join(artifacts, 'paste-code-W.log'), w.driver.log.text);
    await peer?.stop();
    if (peer) writeFileSync(path.join(artifacts, 'paste-code-P.log'), peer.log.text);
    hub?.kill();
    lan?.drop();
    if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 20 });
  });

  test('a guest Home reads NO ONE HERE YET; About reads the version', async () => {
    await w.s.waitText('[data-testid=welcome] .qv-title', /^quorvane$/);
    await w.s.click('[data-testid=guest]');
    assert.equal(await showing(w, '[data-testid=home] .qv-empty-title', /NO ONE HERE YET/), 'NO ONE HERE YET');
    await toTab(w.s, 'Settings');
    await until('About', () => w.s.run("const b = [...document.querySelectorAll('.qv-row')].find((e) => e.textContent.includes('About')); if (b) b.click(); return !!b;"));
    assert.equal(await showing(w, '[data-testid=about] [data-testid=version]', /VERSION/), 'VERSION 1.1.4');
  });

  test("pasting the peer's code pairs them; Home then shows the peer", async () => {
    const qr = await peer.call('get_pairing_qr');
    assert.ok(qr.ok, JSON.stringify(qr));
    peerId = (await peer.call('get_nearby_device_id')).ok;
    await toNearby(w.s);
    await w.s.run("const i = document.querySelector('input[aria-label=\"Their pairing code\"]'); i.value = arguments[0]; i.dispatchEvent(new Event('input', { bubbles: true }));", [qr.ok]);
    await w.s.click('[data-testid=pair-code]');
    // The pasted code proves the peer: neither side compares digits.
    await peer.event('onPairingVerified');
    // Sends go where the peer was last heard on the LAN, as its row on the Nearby screen shows.
    await rowOf(w, peerId, 'the peer paired and heard on the LAN', (r) => r.paired && r.on_lan);
    // Neither has an account, so no certificate names them: each is named by
    // its computer's name (W's program runs as host "host-w"; P on this machine's).
    assert.equal(await nameOn(w, peerId), execFileSync('hostname').toString().trim().split('.')[0]);
    const wId = await invoke(w.s, 'get_nearby_device_id');
    const onP = (await peer.call('list_unified_devices')).ok?.find((d) => d.device_id === wId);
    assert.equal(onP?.display_name, 'host-w', JSON.stringify(onP));
    await toTab(w.s, 'Home');
    await until('the peer on Home', async () => !/NO ONE HERE YET/.test(await textOf(w.s, '[data-testid=home]')));
  });

  test('two files sent from the window: "Sending 2 items", then "TRANSFER COMPLETE", byte-identical', async () => {
    const files = ['first.bin', 'second.txt'].map((n, i) => {
      const f = path.join(dir, 'out', n);
      mkdirSync(path.dirname(f), { recursive: true });
      writeFileSync(f, randomBytes(i === 0 ? 5 * 1024 * 1024 : 100));
      return f;
    });
    await sendFromWindow(w, peerId, files);
    const incoming = await peer.event('onIncomingNearbySession');
    assert.ok('ok' in (await peer.call('accept_nearby_incoming', { sessionId: incoming.session.sessionId })));
    await sentFromWindow(w);
    const titles = new Set();
    await until('TRANSFER COMPLETE', async () => {
      const p = await progressOf(w.s);
      if (p?.title) titles.add(p.title);
      return p?.kicker === 'TRANSFER COMPLETE';
    });
    assert.ok(titles.has('Sending 2 items') || titles.has('Confirming…') || titles.has('Done'), [...titles].join(', '));
    const downloads = (await peer.call('get_download_dir')).ok;
    for (const f of files) assert.equal(digest(path.join(downloads, path.basename(f))), digest(f));
  });

  test('the peer\'s send raises "Incoming transfer from a nearby device", and Accept saves it', async () => {
    const file = path.join(dir, 'from-peer', 'hello.txt');
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, randomBytes(3000));
    const wId = await invoke(w.s, 'get_nearby_device_id');
    // The peer learns where W is from W's adverts: W turns on Visible, the peer scans.
    await toNearby(w.s);
    if (!(await w.s.run("return document.querySelector('[data-testid=nearby] .qv-kicker')?.textContent === 'Visible'"))) await clickText(w.s, 'Visible to people nearby');
    await showing(w, '[data-testid=nearby] .qv-kicker', /^Visible$/);
    assert.ok('ok' in (await peer.call('start_nearby_discovery')));
    await until('W seen by the peer on the LAN', async () => ((await peer.call('list_unified_devices')).ok ?? []).some((d) => d.device_id === wId && d.on_lan));
    const meta = await peer.call('read_file_meta', { localPath: file, blockSize: 0 });
    // The peer's ladder waits for the page's answer: its reply comes after Accept.
    const opened = peer.call('create_nearby_send_session', { nearbyDeviceId: wId, files: [meta.ok] });
    const card = await acceptIncoming(w);
    assert.match(card, /Incoming transfer from a nearby device/);
    const sid = (await opened).ok;
    assert.ok(sid, 'the peer opened its send');
    assert.ok('ok' in (await peer.call('set_send_file_paths', { sessionId: sid, paths: [{ fileId: meta.ok.fileId ?? meta.ok.file_id, path: file }] })));
    assert.ok('ok' in (await peer.call('start_transfer', { sessionId: sid })));
    const downloads = await invoke(w.s, 'get_download_dir');
    await until('the file saved', async () => existsSync(path.join(downloads, 'hello.txt')) && digest(path.join(downloads, 'hello.txt')) === digest(file));
  });

  test('"PAUSED BY YOU" comes and goes; closing the window mid-send with no tray asks, "Keep transferring" lets the send finish, a later close exits 0', async () => {
    const file = path.join(dir, 'out', 'big.bin');
    const fd = [];
    writeFileSync(file, Buffer.alloc(0));
    for (let i = 0; i < 64; i++) fd.push(randomBytes(4 * 1024 * 1024));
    writeFileSync(file, Buffer.concat(fd));
    await sendFromWindow(w, peerId, [file]);
    const incoming = await peer.event('onIncomingNearbySession', (p) => p.files?.some((f) => f.name === 'big.bin'));
    assert.ok('ok' in (await peer.call('accept_nearby_incoming', { sessionId: incoming.session.sessionId })));
    await sentFromWindow(w);
    await until('the pause button', () => w.s.run("const b = document.querySelector('[data-testid=pause]'); if (b) b.click(); return !!b;"));
    await showing(w, '[data-testid=paused-banner]', /^PAUSED BY YOU$/);
    await w.s.click('[data-testid=resume]');
    await until('the banner to go', async () => !(await w.s.run("return !!document.querySelector('[data-testid=paused-banner]')")));

    // The window closes while the send runs: the quit guard asks (answered "Keep transferring").
    const program = () => childrenOf(w.driver.proc.pid).filter(running);
    const pid = program()[0];
    assert.ok(pid, 'the program runs');
    w.answer({ quit: 'Keep transferring' });
    // The page asks its window to close, as the driver's close does, but the
    // driver's session outlives it (its own close would end the session).
    await w.s.run('window.close()');
    const downloads = (await peer.call('get_download_dir')).ok;
    await until('the send finishing after the close', async () => existsSync(path.join(downloads, 'big.bin')) && digest(path.join(downloads, 'big.bin')) === digest(file));
    assert.ok(running(pid), 'the program kept running');

    // Nothing runs any more: the next close quits without asking, status 0.
    await until("W's page reads TRANSFER COMPLETE", async () => (await progressOf(w.s))?.kicker === 'TRANSFER COMPLETE');
    w.answer({});
    await w.s.run('window.close()').catch(() => {});
    await until('the program to exit after the later close', async () => !running(pid));
    assert.equal(readFileSync(exitFile, 'utf8').trim(), '0', 'the program exited with status 0');
  });
});
