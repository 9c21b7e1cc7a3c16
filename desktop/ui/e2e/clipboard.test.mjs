// The clipboard between two devices of one account (made by qv-fixture), each
// the real program in a network namespace of its own on a LAN of two, each on
// an X display of its own (two programs on one display would share one
// CLIPBOARD), driven by WebDriver. Another program's copies are xclip's and
// the multi-target owner's; what lands is read back with xclip. Pictures of
// both pages are kept in QV_E2E_ARTIFACTS/clipboard.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { clickUntil } from './account_hosts.mjs';
import { invoke, makeLan, missingForHosts, onPath, record, seen, showing, startHost, toTab, until } from './nearby_hosts.mjs';
import { randomFile } from './nearby_rig.mjs';
import { copyOnDisplay, pasteOnDisplay, startDisplay } from './own_display.mjs';

const binary = process.env.QV_DESKTOP_BIN;
const fixtureBin = process.env.QV_FIXTURE_BIN;
const ownerBin = process.env.QV_CLIP_OWNER_BIN;
const missing =
  missingForHosts([['QV_DESKTOP_BIN', 'program'], ['QV_FIXTURE_BIN', 'qv-fixture']]) ||
  (['Xvfb', 'xclip'].filter((p) => !onPath(p)).map((p) => `${p} is missing`)[0] ?? false);
if (missing) console.log(`# skipped: ${missing}`);

// The watcher's refusals are debug lines: the suite waits for them to know a copy was looked at.
const LOG = 'qv=info,quorvane_desktop::clipboard=debug';

// `n` bytes of text that end in `tag` (ASCII, so bytes and characters agree).
const textOf = (n, tag) => tag.padStart(n, 'x');

// The texts of the rows of `h`'s Clipboard tab.
const clipRows = (h) => h.s.run("return [...document.querySelectorAll('[data-testid=clipboard] [data-testid=clip]')].map((e) => e.textContent)");

describe('the clipboard between two devices of one account, from their windows', { skip: missing || false }, () => {
  const hosts = {};
  const displays = {};
  const copies = [];
  let dir;
  let lan;
  const artifacts = path.join(process.env.QV_E2E_ARTIFACTS || path.join(tmpdir(), 'qv-e2e-artifacts'), 'clipboard');
  const shot = async (step) => {
    for (const h of Object.values(hosts)) {
      const file = path.join(artifacts, `${step}-${h.label}.png`);
      try {
        writeFileSync(file, await h.s.screenshot(5_000));
      } catch {
        // The driver's picture can stall: the display's stands in.
        execFileSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: displays[h.label].display } });
      }
    }
  };
  // Another program's copy on `label`'s display.
  const copy = (label, target, bytes) => copies.push(copyOnDisplay(displays[label].display, target, bytes));
  const paste = (label, target) => pasteOnDisplay(displays[label].display, target);
  // What `h`'s program has written to its log since it started.
  const logOf = (h) => h.driver.log.text;

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'qv-e2e-clip-'));
    mkdirSync(artifacts, { recursive: true });
    lan = makeLan(`qvclip${process.pid}`, 2);
    for (const label of ['A', 'B']) displays[label] = await startDisplay();
    // B: a second device of A's account, joined before either program runs.
    mkdirSync(path.join(dir, 'A', 'data'), { recursive: true });
    mkdirSync(path.join(dir, 'B', 'data'), { recursive: true });
    execFileSync(fixtureBin, ['provision', path.join(dir, 'A', 'data', 'com.quorvane.app'), 'Host A']);
    execFileSync(fixtureBin, ['join', path.join(dir, 'A', 'data', 'com.quorvane.app'), path.join(dir, 'B', 'data', 'com.quorvane.app'), 'Host B']);
    for (const [label, index] of [['A', 1], ['B', 2]]) {
      hosts[label] = await startHost({ label, index, lan, dir, binary, fixtureBin, env: { DISPLAY: displays[label].display, QV_LOG: LOG } });
    }
  });
  after(async () => {
    while (copies.length) copies.pop()();
    for (const h of Object.values(hosts)) {
      await h.stop();
      writeFileSync(path.join(artifacts, `${h.label}.log`), logOf(h));
    }
    for (const d of Object.values(displays)) await d.stop();
    lan?.drop();
    if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 20 });
  });

  test("text copied on A lands on B's CLIPBOARD and in B's Clipboard tab in place of NO CLIPS YET; A's history holds it once", async () => {
    const { A: a, B: b } = hosts;
    for (const h of [a, b]) {
      await toTab(h.s, 'Clipboard');
      await clickUntil(h, 'Turn on clipboard sharing');
      await showing(h, '[data-testid=clipboard]', /SYNCED ACROSS YOUR DEVICES/);
    }
    assert.match(await showing(b, '[data-testid=clipboard]', /NO CLIPS YET/), /NO CLIPS YET/);
    // A copy goes to the devices A has on its LAN at that moment (one it has
    // not heard yet is asked for through the server, which this suite has
    // not): the copy waits until A has heard B, as B's row on A's Home shows.
    await until("B on A's LAN", async () => {
      const listed = await invoke(a.s, 'list_unified_devices');
      return Array.isArray(listed) && listed.some((d) => d.on_lan && !d.is_self);
    });
    await record(b, ['onClipboardText']);
    const text = `copied on A at ${Date.now()}`;
    const copied = Date.now();
    copy('A', 'UTF8_STRING', text);
    await until("A's text on B's CLIPBOARD", async () => paste('B', 'UTF8_STRING') === text);
    // A figure for the report, not a bound: the poll itself is half a second.
    console.log(`# A's copy on B's CLIPBOARD after ${Date.now() - copied} ms`);
    const shown = await showing(b, '[data-testid=clipboard]', new RegExp(text));
    assert.doesNotMatch(shown, /NO CLIPS YET/);
    const onA = await until("the text in A's history", async () => {
      const rows = (await clipRows(a)).filter((r) => r.includes(text));
      return rows.length ? rows : undefined;
    });
    assert.equal(onA.length, 1, `A's history: ${onA}`);
    await shot('text');
  });

  test('a text of 65,536 bytes passes, one of 65,537 is refused on A, and a hinted copy never leaves A', async () => {
    const { A: a } = hosts;
    const most = textOf(65_536, `most ${Date.now()}`);
    copy('A', 'UTF8_STRING', most);
    await until("65,536 bytes on B's CLIPBOARD", async () => paste('B', 'UTF8_STRING') === most);

    const refusalsBefore = logOf(a).split('clipboard publish failed').length;
    const over = textOf(65_537, `over ${Date.now()}`);
    copy('A', 'UTF8_STRING', over);
    await until("A's watcher refusing 65,537 bytes", async () => logOf(a).split('clipboard publish failed').length > refusalsBefore);

    // A password manager's copy, marked as one; then an ordinary copy after
    // it, so B's clipboard moving on shows A went past the marked one.
    if (ownerBin) {
      const secret = path.join(dir, 'secret');
      writeFileSync(secret, `hunter2 ${Date.now()}`);
      const owner = spawn(ownerBin, [`x-kde-passwordManagerHint=${secret}`, `UTF8_STRING=${secret}`], { env: { ...process.env, DISPLAY: displays.A.display }, stdio: 'ignore' });
      copies.push(() => owner.exitCode === null && owner.kill('SIGTERM'));
      await until('the marked copy owning A\'s CLIPBOARD', async () => paste('A', 'x-kde-passwordManagerHint') !== '');
      // Three of the watcher's polls: the marked copy is looked at before the next one replaces it.
      await new Promise((r) => setTimeout(r, 1_500));
    }
    const later = `later ${Date.now()}`;
    copy('A', 'UTF8_STRING', later);
    await until("the later copy on B's CLIPBOARD", async () => paste('B', 'UTF8_STRING') === later);
    const onB = await invoke(hosts.B.s, 'clipboard_history');
    assert.ok(onB.some((r) => r.bytes === 65_536), JSON.stringify(onB));
    assert.ok(!onB.some((r) => r.bytes === 65_537), 'the 65,537 bytes reached B');
    assert.ok(!onB.some((r) => r.preview.includes('hunter2')), 'the marked copy reached B');
  });

  test("a PNG copied on A is pending on B as clipboard.png; B's save to its folder and --paste-into each write it byte for byte", async () => {
    const { A: a, B: b } = hosts;
    await record(b, ['onClipboardFilesPending']);
    const png = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.alloc(300_000, 7).map((_, i) => (i * 131) >> 3)]);
    const copyPng = () => copy('A', 'image/png', png);
    copyPng();
    // A window not focused in the last five seconds asks once whether to sync copied files.
    const pending = await until("B's onClipboardFilesPending naming clipboard.png", async () => {
      if (await a.s.run("return !!document.querySelector('[data-testid=files-consent]')")) {
        await shot('files-consent');
        await clickUntil(a, 'I accept the risk — always sync');
        copyPng();
        return undefined;
      }
      return (await seen(b)).map(([, p]) => p).find((p) => p.files?.some((f) => f.name === 'clipboard.png'));
    });
    assert.deepEqual(pending.files.map((f) => [f.name, f.size]), [['clipboard.png', png.length]]);

    // The save folder, picked in GTK's folder dialog (answered), then the save.
    const saved = path.join(dir, 'saved');
    mkdirSync(saved);
    b.answer({ open: [saved] });
    const chosen = await invoke(b.s, 'clipboard_choose_save_folder');
    assert.equal(chosen, saved, JSON.stringify(chosen));
    const answer = await invoke(b.s, 'clipboard_save_to_folder', { key: pending.clipId });
    assert.equal(answer, saved, JSON.stringify(answer));
    assert.ok(readFileSync(path.join(saved, 'clipboard.png')).equals(png));

    // "Paste from quorvane" as a file manager's folder action starts it: a
    // second launch, handed to the running program.
    const into = path.join(dir, 'pasted');
    mkdirSync(into);
    const bRoot = path.join(dir, 'B');
    const env = {
      ...process.env, DISPLAY: displays.B.display, QV_DATA_HOME: path.join(bRoot, 'data'), HOME: path.join(bRoot, 'home'),
      XDG_RUNTIME_DIR: path.join(bRoot, 'runtime'), XDG_CACHE_HOME: path.join(bRoot, 'cache'), XDG_CONFIG_HOME: path.join(bRoot, 'config'), XDG_DATA_HOME: path.join(bRoot, 'xdg-data'),
    };
    execFileSync('ip', ['netns', 'exec', `${lan.name}-h2`, binary, '--paste-into', into], { env, timeout: 60_000, stdio: 'ignore' });
    const landed = await until('the pasted clipboard.png', async () => {
      const names = readdirSync(into);
      if (!names.includes('clipboard.png')) return undefined;
      const bytes = readFileSync(path.join(into, 'clipboard.png'));
      return bytes.length === png.length ? bytes : undefined;
    });
    assert.ok(landed.equals(png));
    await shot('png');
  });

  // `h`'s files pending from A until one names `name`: that payload.
  const pendingNamed = (h, name) =>
    until(`${h.label}'s onClipboardFilesPending naming ${name}`, async () => (await seen(h)).map(([, p]) => p).find((p) => p.files?.some((f) => f.name === name)));
  // A's serves of `files` files so far: the count tells one clip's serves from
  // an earlier test's, whose last may be logged after that test ended.
  const servedOnA = (files) => logOf(hosts.A).match(new RegExp(`clip files served[^\\n]* files=${files}\\b`, 'g'))?.length ?? 0;

  test('a folder copied on A is saved on B as the same tree, fetched from A once', async () => {
    const { B: b } = hosts;
    const tree = path.join(dir, 'copied', 'holiday');
    // Files with bytes in nested folders: a file clip carries files, so an
    // empty file or folder does not travel.
    const files = { 'notes.txt': 'one line\n', 'photos/a.jpg': randomBytes(70_000), 'photos/deeper/b.bin': randomBytes(5_000_001) };
    for (const [name, bytes] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(tree, name)), { recursive: true });
      writeFileSync(path.join(tree, name), bytes);
    }
    const served = servedOnA(3);
    await record(b, ['onClipboardFilesPending']);
    copy('A', 'x-special/gnome-copied-files', `copy\n${pathToFileURL(tree).href}`);
    const pending = await pendingNamed(b, 'b.bin');
    const answer = await invoke(b.s, 'clipboard_save_to_folder', { key: pending.clipId });
    assert.equal(answer, path.join(dir, 'saved'), JSON.stringify(answer));
    const listing = (root) => execFileSync('find', ['.', '-printf', '%y %s %P\n'], { cwd: root, encoding: 'utf8' }).split('\n').sort().join('\n');
    assert.equal(listing(path.join(dir, 'saved', 'holiday')), listing(tree));
    for (const name of Object.keys(files)) assert.ok(readFileSync(path.join(dir, 'saved', 'holiday', name)).equals(readFileSync(path.join(tree, name))), name);
    // A logs its serve once the last byte went, which may be after B's save answered.
    await until("A's serve of the folder in its log", async () => servedOnA(3) > served);
    assert.equal(servedOnA(3) - served, 1, "A's serves of the folder");
    await shot('folder');
  });

  test("clipboard sharing turned off on B fails B's save in flight with clipboard-disabled and empties B's history", async () => {
    const { B: b } = hosts;
    const big = path.join(dir, 'copied', 'big.bin');
    randomFile(big, 128 * 1024 * 1024);
    // A's sending slowed, so the save is still streaming when sharing goes off.
    execFileSync('ip', ['netns', 'exec', `${lan.name}-h1`, 'tc', 'qdisc', 'add', 'dev', 'lan0', 'root', 'tbf', 'rate', '40mbit', 'burst', '64kb', 'latency', '400ms']);
    await record(b, ['onClipboardFilesPending']);
    copy('A', 'x-special/gnome-copied-files', `copy\n${pathToFileURL(big).href}`);
    const pending = await pendingNamed(b, 'big.bin');
    const into = path.join(dir, 'saved', 'big.bin');
    await b.s.run("window.__save = null; window.__QV__.invoke('clipboard_save_to_folder', { key: arguments[0] }).then((v) => (window.__save = { ok: v }), (e) => (window.__save = { failed: String(e?.message ?? e) }))", [pending.clipId]);
    await until('the save streaming into the folder', async () => {
      try {
        return statSync(into).size > 0;
      } catch {
        return false;
      }
    });
    const off = await invoke(b.s, 'clipboard_set_enabled', { enabled: false });
    execFileSync('ip', ['netns', 'exec', `${lan.name}-h1`, 'tc', 'qdisc', 'del', 'dev', 'lan0', 'root']);
    assert.equal(off, null, JSON.stringify(off));
    const save = await until('the save in flight to end', () => b.s.run('return window.__save'));
    assert.match(save.failed ?? JSON.stringify(save), /clipboard-disabled/);
    assert.ok(!existsSync(into), 'the half-saved file was left in the folder');
    const rows = await invoke(b.s, 'clipboard_history');
    assert.deepEqual(rows, []);
    await showing(b, '[data-testid=clipboard]', /NO CLIPS YET/);
    await shot('sharing-off');
  });
});
