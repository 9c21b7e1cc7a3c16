// The real program against the test account server (plain HTTP on loopback,
// testing/account-server): a device registered from the window, a user name
// claimed for it by another process (testing/qv-peer), and the Profile screen
// of the next run showing the account with that name (label gui).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { endTree, newSession, startDriver } from './webdriver.mjs';
import { invoke, onPath, until } from './nearby_hosts.mjs';
import { startAccountServer } from './account_hosts.mjs';

const binary = process.env.QV_DESKTOP_BIN;
const fixtureBin = process.env.QV_FIXTURE_BIN;
const peerBin = process.env.QV_PEER_BIN;
const missing = [['QV_DESKTOP_BIN', binary], ['QV_FIXTURE_BIN', fixtureBin], ['QV_PEER_BIN', peerBin]].find(([, p]) => !p || !existsSync(p))?.[0];
const skip = missing ? `${missing} names no program`
  : !process.env.DISPLAY ? 'no display (run under Xvfb)'
  : !onPath('WebKitWebDriver') ? 'WebKitWebDriver is missing (Debian package webkit2gtk-driver)'
  : '';
if (skip) console.log(`# skipped: ${skip}`);

describe('Profile against the account server', { skip: skip || false }, () => {
  let dir, server, env, folder;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'qv-e2e-profile-'));
    server = await startAccountServer();
    // The program is started with the server's address, as a person's would be.
    env = { ...process.env, QV_SERVER_URL: server.url };
    for (const [key, sub] of [['QV_DATA_HOME', 'data'], ['XDG_RUNTIME_DIR', 'runtime']]) {
      env[key] = path.join(dir, sub);
      mkdirSync(env[key], { recursive: true });
    }
    chmodSync(env.XDG_RUNTIME_DIR, 0o700);
    env.QV_AUTOMATION_ANSWERS = path.join(dir, 'answers.json');
    writeFileSync(env.QV_AUTOMATION_ANSWERS, '{}');
    folder = path.join(env.QV_DATA_HOME, 'com.quorvane.app');
    execFileSync(fixtureBin, ['provision', folder, 'Anna']);
  });
  after(async () => {
    if (server) server.proc.stdin.end();
    if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 20 });
  });

  // One run of the program on the folder, ended (the whole process tree) before this returns.
  async function run(body) {
    const driver = await startDriver(env);
    try {
      const s = await newSession(driver.base, binary, ['--automation']);
      try {
        await s.waitText('#root', /\S/);
        return await body(s);
      } finally {
        await s.close();
      }
    } finally {
      await endTree(driver.proc);
    }
  }

  test('a name claimed by another process shows on the next run\'s Profile', async () => {
    // The page's start registers the device with the server it was given.
    const info = await run((s) => until('the registration', async () => {
      const link = await invoke(s, 'server_link_status');
      return link?.registered ? link : undefined;
    }));
    assert.equal(info.username, '');

    const claimed = execFileSync(peerBin, ['friends', folder, 'claim', 'AnnaX', '--server', server.url], { encoding: 'utf8' });
    assert.match(claimed.trim().split('\n').pop(), /^\{"ok":/);

    await run(async (s) => {
      // The page's start opens the core after its first text: ask once it has.
      const link = await until('the registration', async () => {
        const l = await invoke(s, 'server_link_status');
        return l?.registered ? l : undefined;
      });
      assert.equal(link.username, 'annax');
      await until('the Settings tab', () => s.run("const b = document.querySelector('[data-testid=tab-Settings]'); if (b) b.click(); return !!b;"));
      // Settings opens on the account's own row, which leads to Profile.
      await until('the Profile row', () => s.run("const r = document.querySelector('[data-testid=settings] button.qv-row'); if (r) r.click(); return !!r;"));
      const profile = await s.waitText('[data-testid=profile]', /@annax/);
      assert.match(profile, /USERNAME\s*@annax/);
      assert.doesNotMatch(profile, /Claim username/);
    });
  });
});
