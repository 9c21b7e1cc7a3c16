// The real program under Xvfb, driven by WebKitWebDriver (label gui).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, mkdirSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { childrenOf, newSession, startDriver } from './webdriver.mjs';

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
  let driver, dir;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'qv-e2e-'));
    const runtime = path.join(dir, 'runtime');
    mkdirSync(runtime);
    chmodSync(runtime, 0o700);
    driver = await startDriver({ ...process.env, QV_DATA_HOME: path.join(dir, 'data'), XDG_RUNTIME_DIR: runtime });
  });
  after(() => {
    driver?.proc.kill();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('a guest sees an empty Home, and About reads the version', async () => {
    const s = await newSession(driver.base, binary, ['--automation']);
    try {
      await s.waitText('[data-testid=welcome] .qv-title', /^quorvane$/);
      await s.click('[data-testid=guest]');
      assert.equal(await s.waitText('[data-testid=home] .qv-empty-title', /NO ONE HERE YET/), 'NO ONE HERE YET');
      await s.click('[data-testid=tab-Settings]');
      await s.run("[...document.querySelectorAll('.qv-row')].find((b) => b.textContent.includes('About')).click()");
      assert.equal(await s.waitText('[data-testid=about] [data-testid=version]', /VERSION/), 'VERSION 1.1.4');
    } finally {
      await s.close();
    }
  });

  test('without --automation the session is refused', async () => {
    // The program starts but never offers the driver its view: no session.
    await assert.rejects(newSession(driver.base, binary, [], 10_000), /session not created|not allowed|timeout/i);
    for (const pid of childrenOf(driver.proc.pid)) process.kill(pid, 'SIGTERM');
  });
});
