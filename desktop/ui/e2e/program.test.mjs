// The real program under Xvfb, driven by WebKitWebDriver (label gui).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, mkdirSync, chmodSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { childrenOf, endTree, newSession, running, startDriver } from './webdriver.mjs';

const binary = process.env.QV_DESKTOP_BIN;
const missing = !binary || !existsSync(binary) ? 'QV_DESKTOP_BIN names no program' : !process.env.DISPLAY ? 'no display (run under Xvfb)' : (() => {
  try {
    execFileSync('which', ['WebKitWebDriver'], { stdio: 'ignore' });
    return '';
  } catch {
    return 'WebKitWebDriver is missing (Debian package webkit2gtk-driver)';
  }
})();
if (missing) console.log(`# skipped: ${missing}`);

describe('the real program', { skip: missing || false }, () => {
  let driver, dir, answers;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'qv-e2e-'));
    const runtime = path.join(dir, 'runtime');
    mkdirSync(runtime);
    chmodSync(runtime, 0o700);
    answers = path.join(dir, 'answers.json');
    writeFileSync(answers, '{}');
    driver = await startDriver({ ...process.env, QV_DATA_HOME: path.join(dir, 'data'), XDG_RUNTIME_DIR: runtime, QV_AUTOMATION_ANSWERS: answers });
  });
  const answer = (a) => writeFileSync(answers, JSON.stringify(a));
  // The page is up (the welcome, or Home once a guest chose).
  const booted = (s) => s.waitText('#root', /quorvane|NO ONE HERE YET/);
  // A picture of the window for the closing note, where the suite keeps its artifacts.
  const shot = async (s, name) => {
    const root = process.env.QV_E2E_ARTIFACTS;
    if (!root) return;
    mkdirSync(root, { recursive: true });
    const file = path.join(root, `program-${name}.png`);
    // The driver's picture of a window can stall: the display's stands in.
    writeFileSync(file, await s.screenshot(10_000).catch(() => execFileSync('import', ['-window', 'root', 'png:-'])));
  };
  const call = (s, expr) => s.runAsync(`const done = arguments[arguments.length - 1]; (${expr}).then(done, (e) => done({ failed: String(e?.message ?? e) }));`);
  // Home holding none of this device's own rows. Its other rows are the
  // programs nearby, which on a shared machine may be other tests' programs
  // on the same network, so this looks at "My devices" alone.
  const ownHomeEmpty = async (s) => {
    await s.waitText('[data-testid=home] .qv-filters', /My devices/);
    await s.run("[...document.querySelectorAll('[data-testid=home] .qv-filters button')].find((b) => b.textContent === 'My devices').click()");
    return s.waitText('[data-testid=home] .qv-empty-title', /NO ONE HERE YET/);
  };
  after(async () => {
    if (driver) await endTree(driver.proc);
    if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 20 });
  });

  test('a guest sees an empty Home, and About reads the version', async () => {
    const s = await newSession(driver.base, binary, ['--automation']);
    try {
      await s.waitText('[data-testid=welcome] .qv-title', /^quorvane$/);
      await s.click('[data-testid=guest]');
      assert.equal(await ownHomeEmpty(s), 'NO ONE HERE YET');
      await s.click('[data-testid=tab-Settings]');
      await s.run("[...document.querySelectorAll('.qv-row')].find((b) => b.textContent.includes('About')).click()");
      assert.equal(await s.waitText('[data-testid=about] [data-testid=version]', /VERSION/), 'VERSION 1.1.4');
    } finally {
      await s.close();
    }
  });

  test("GTK's dialogs answer from the automation answers, read anew at each dialog", async () => {
    const s = await newSession(driver.base, binary, ['--automation']);
    try {
      await booted(s);
      answer({ open: ['/srv/a.bin', '/srv/b.bin'], message: true });
      assert.deepEqual(await call(s, 'window.__QV__.open({ multiple: true })'), ['/srv/a.bin', '/srv/b.bin']);
      assert.equal(await call(s, 'window.__QV__.open({})'), '/srv/a.bin');
      assert.equal(await call(s, "window.__QV__.message('Sure?', { cancelLabel: 'No' })"), true);
      answer({ open: null, message: false });
      assert.equal(await call(s, 'window.__QV__.open({ multiple: true })'), null);
      assert.equal(await call(s, "window.__QV__.message('Sure?', { cancelLabel: 'No' })"), false);
    } finally {
      answer({});
      await s.close();
    }
  });

  test("the page's create-account flow without an address ends Unfinished, back on the welcome, and signing out there starts over as a guest", async () => {
    // A data folder of its own: the guest choice of the first test must not carry over.
    const own = await startDriver({ ...process.env, QV_DATA_HOME: path.join(dir, 'data-account'), XDG_RUNTIME_DIR: path.join(dir, 'runtime'), QV_AUTOMATION_ANSWERS: answers });
    try {
      const s = await newSession(own.base, binary, ['--automation']);
      try {
        await s.waitText('[data-testid=welcome] .qv-title', /^quorvane$/);
        await s.click('[data-testid=create-account]');
        await s.waitText('[data-testid=signin] .qv-title', /Create your account/);
        // No name typed: the page names the device after the computer.
        await s.run("[...document.querySelectorAll('[data-testid=signin] button')].find((b) => b.textContent.includes('Continue')).click()");
        await s.waitText('[data-testid=welcome]', /You started creating an account/);
        assert.deepEqual(await call(s, "window.__QV__.invoke('account_state', {})"), { state: 'Unfinished', email: null });
        assert.equal(await call(s, "window.__QV__.invoke('has_account', {})"), true);
        await shot(s, 'unfinished');
        // Signing out from there starts over: no account, the plain welcome, and on as a guest.
        await s.click('[data-testid=unfinished-sign-out]');
        for (let i = 0; i < 200 && (await s.run("return !!document.querySelector('[data-testid=unfinished]')")); i++) await new Promise((r) => setTimeout(r, 100));
        assert.deepEqual(await call(s, "window.__QV__.invoke('account_state', {})"), { state: 'NoAccount' });
        await s.waitText('[data-testid=welcome] .qv-title', /^quorvane$/);
        await shot(s, 'signed-out');
        await s.click('[data-testid=guest]');
        await ownHomeEmpty(s);
      } finally {
        await s.close();
      }
    } finally {
      await endTree(own.proc);
    }
  });

  test('closing the window mid-transfer asks first; "Keep transferring" keeps the program, "Quit anyway" ends it', async () => {
    // The driver forgets a window it asked to close, so each answer gets a session of its own and the
    // program is watched as a process: only this session's, as one still ending from an earlier test
    // may be under the same driver.
    const gone = async (pids) => {
      for (let i = 0; i < 300 && pids.some(running); i++) await new Promise((r) => setTimeout(r, 100));
    };
    for (const [pressed, stays] of [['Keep transferring', true], ['Quit anyway', false]]) {
      const before = new Set(childrenOf(driver.proc.pid));
      const s = await newSession(driver.base, binary, ['--automation']);
      const mine = childrenOf(driver.proc.pid).filter((pid) => !before.has(pid));
      try {
        await booted(s);
        await call(s, "window.__QV__.emit('ui://running-transfers', { label: 'main', running: 1 })");
        answer({ quit: pressed });
        await s.call('DELETE', '/window').catch(() => {});
        if (stays) await new Promise((r) => setTimeout(r, 1000));
        else await gone(mine);
        assert.equal(mine.some(running), stays, pressed);
      } finally {
        answer({});
        await s.close();
        // The next answer's program must not find this one still running:
        // it would hand its window to it.
        await gone(mine);
      }
    }
  });

  test("BLE control runs on the hub's radio, and stays off where the machine has none", { skip: !process.env.QV_BLE_HUB_BIN && 'QV_BLE_HUB_BIN names no hub' }, async () => {
    // This display's session bus has no bluetoothd: without a hub the core gets no radio.
    const s = await newSession(driver.base, binary, ['--automation']);
    try {
      await booted(s);
      assert.deepEqual(await call(s, "window.__QV__.invoke('start_ble_control', {})"), { running: false, canAdvertise: false });
    } finally {
      await s.close();
    }
    await endTree(driver.proc, { keepRoot: true });
    const socket = path.join(dir, 'hub.sock');
    const hub = spawn(process.env.QV_BLE_HUB_BIN, [socket], { stdio: 'ignore' });
    const hubDriver = await startDriver({ ...process.env, QV_DATA_HOME: path.join(dir, 'data-hub'), XDG_RUNTIME_DIR: path.join(dir, 'runtime'), QV_BLE_HUB: socket });
    try {
      for (let i = 0; i < 100 && !existsSync(socket); i++) await new Promise((r) => setTimeout(r, 50));
      const h = await newSession(hubDriver.base, binary, ['--automation']);
      try {
        await booted(h);
        assert.deepEqual(await call(h, "window.__QV__.invoke('start_ble_control', {})"), { running: true, canAdvertise: true });
      } finally {
        await h.close();
      }
    } finally {
      // The program goes first, so nothing writes into the folders the suite removes.
      await endTree(hubDriver.proc);
      hub.kill();
    }
  });

  test('without --automation the session is refused', async () => {
    // The program starts but never offers the driver its view: no session.
    await assert.rejects(newSession(driver.base, binary, [], 10_000), /session not created|not allowed|timeout/i);
    await endTree(driver.proc, { keepRoot: true });
  });
  // A program on a data folder and runtime folder of its own, under a driver
  // of its own with `env` added.
  const withOwnProgram = async (name, env, body) => {
    const runtime = path.join(dir, `${name}-runtime`);
    mkdirSync(runtime, { mode: 0o700 });
    const own = await startDriver({ ...process.env, QV_DATA_HOME: path.join(dir, name), XDG_RUNTIME_DIR: runtime, QV_AUTOMATION_ANSWERS: answers, ...env });
    try {
      await body(own);
    } finally {
      await endTree(own.proc);
    }
  };
  const asGuest = async (s) => {
    await s.waitText('[data-testid=welcome] .qv-title', /^quorvane$/);
    await s.click('[data-testid=guest]');
    await ownHomeEmpty(s);
  };

  test("a firewall whose nftables input chain drops what it does not allow: the banner names nftables and the ports to allow", async () => {
    // The machine's firewall tools as a person's might answer: firewalld not
    // running, ufw inactive, nft listing a drop chain with no rule for us.
    const bin = path.join(dir, 'firewall-tools');
    mkdirSync(bin, { recursive: true });
    const tool = (name, script) => {
      writeFileSync(path.join(bin, name), `#!/bin/sh\n${script}\n`);
      chmodSync(path.join(bin, name), 0o755);
    };
    tool('firewall-cmd', 'echo "not running"; exit 252');
    tool('ufw', 'echo "Status: inactive"');
    const ruleset = { nftables: [{ metainfo: { version: '1.0.6' } }, { table: { family: 'inet', name: 'filter', handle: 1 } }, { chain: { family: 'inet', table: 'filter', name: 'input', handle: 1, type: 'filter', hook: 'input', prio: 0, policy: 'drop' } }] };
    tool('nft', `cat <<'EOF'\n${JSON.stringify(ruleset)}\nEOF`);
    await withOwnProgram('data-firewall', { PATH: `${bin}:${process.env.PATH}` }, async (own) => {
      const s = await newSession(own.base, binary, ['--automation']);
      try {
        await asGuest(s);
        const banner = await s.waitText('[data-testid=status-banner]', /Your firewall/);
        assert.match(banner, /^Your firewall \(nftables\) is blocking discovery — 53317\/udp, [^]*53318\/tcp[^]* must be allowed inbound on your local network/);
        await shot(s, 'firewall-banner');
      } finally {
        await s.close();
      }
    });
  });

  test('a program that crashed: on its next start Diagnostics lists the crash and the previous run it ended', async () => {
    await withOwnProgram('data-crash', {}, async (own) => {
      const first = await newSession(own.base, binary, ['--automation']);
      await asGuest(first);
      const programs = () => childrenOf(own.proc.pid).filter(running).filter((pid) => /quorvane-deskto/.test(readFileSync(`/proc/${pid}/comm`, 'utf8')));
      const [pid] = programs();
      assert.ok(pid, 'the program runs under the driver');
      process.kill(pid, 'SIGABRT');
      for (let i = 0; i < 100 && running(pid); i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(running(pid), false, 'the aborted program ended');
      await first.close().catch(() => {});
      const s = await newSession(own.base, binary, ['--automation']);
      try {
        await ownHomeEmpty(s);
        // Diagnostics is About's developer row, shown after seven taps on the name.
        await s.click('[data-testid=tab-Settings]');
        await s.run("[...document.querySelectorAll('.qv-row')].find((b) => b.textContent.includes('About')).click()");
        await s.waitText('[data-testid=about] [data-testid=version]', /VERSION/);
        for (let i = 0; i < 7; i++) await s.click('[data-testid=about] .qv-wordmark');
        await s.waitText('[data-testid=about]', /DEVELOPER/);
        await s.run("[...document.querySelectorAll('[data-testid=about] .qv-row')].find((b) => b.textContent.includes('Diagnostics')).click()");
        const rows = await s.waitText('[data-testid=diagnostics] .qv-list', /previous-run-crashed/);
        assert.match(rows, /aborted @ signal SIGABRT/);
        assert.match(rows, /previous run ended in a panic: aborted @ signal SIGABRT/);
        await shot(s, 'diagnostics-after-crash');
      } finally {
        await s.close();
      }
    });
  });
});
