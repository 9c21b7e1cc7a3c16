// A new user's first hour, tried as a person would on two fresh programs: two
// namespaces of one LAN and the BLE hub, as scripts/demo-nearby sets them up,
// each program under a WebDriver of its own. Each step keeps a picture of both
// pages (or of the one that matters) in QV_E2E_SHOTS, named by the step, and a
// line of what the page read in steps.json beside them. The steps:
//   pair; see each other's names; drop a file on A's window and send it; see it
//   received with its folder named; change B's download folder and receive into
//   it at once; change a file while it is being sent; fill B's disk.
// Not a suite file (the window suites run *.test.mjs): run it with
//   QV_GUI_SCREEN=1920x1080x24 scripts/run-gui-test node --test desktop/ui/e2e/first_hour.trial.mjs
// with QV_DESKTOP_BIN, QV_BLE_HUB_BIN, QV_FIXTURE_BIN and QV_INVOKE_BIN set.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { acceptIncoming, clickText, invoke, makeLan, missingForHosts, nameOn, pairFromWindows, showing, startHost, startHub, textOf, toNearby, toTab, until } from './nearby_hosts.mjs';
import { firstRecord, randomFile, sha256 } from './nearby_rig.mjs';

const binary = process.env.QV_DESKTOP_BIN;
const missing = missingForHosts([['QV_DESKTOP_BIN', 'program'], ['QV_BLE_HUB_BIN', 'hub'], ['QV_FIXTURE_BIN', 'qv-fixture']]);
const shots = process.env.QV_E2E_SHOTS || path.join(tmpdir(), 'qv-first-hour-shots');
const MIB = 1024 * 1024;

// Each program's window gets half of the display (1920 wide: both keep the
// wide layout with its rail), so neither covers the other and the display's picture shows both: the driver's own picture of a
// window stalls now and then, and a stalled one holds up every later call.
const HALF = { width: 960, height: 1000 };
async function placeWindow(h, index) {
  h.rect = { x: index * HALF.width, y: 0, ...HALF };
  await h.s.call('POST', '/window/rect', h.rect);
  Object.assign(h.rect, await h.s.call('GET', '/window/rect'));
}

// Both pages (or those given) as PNGs named `${step}-${label}.png`, cut from
// the display's picture, and what the step saw as one JSON line.
async function shoot(step, hosts, seen = {}) {
  await new Promise((r) => setTimeout(r, 300));  // the last change painted
  for (const h of hosts) {
    const { x, y, width, height } = h.rect;
    const png = execFileSync('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '+repage', 'png:-']);
    writeFileSync(path.join(shots, `${step}-${h.label}.png`), png);
  }
  appendFileSync(path.join(shots, 'steps.json'), `${JSON.stringify({ step, ...seen })}\n`);
}

// A drop of `paths` on the window as WebKit hands one to the page: a drop
// event whose data carries the files' URIs.
const dropOnWindow = (h, paths) =>
  h.s.run(
    `const dt = new DataTransfer();
     dt.setData('text/uri-list', arguments[0].map((p) => 'file://' + encodeURI(p)).join('\\r\\n'));
     for (const type of ['dragenter', 'dragover', 'drop']) window.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
     return true;`,
    [paths],
  );

// A command in the mount namespace of `h`'s program.
const inB = (h, args) => execFileSync('nsenter', ['-t', String(h.driver.proc.pid), '-m', '--', ...args], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();

// On the recipient screen the parked files are shown: picks `name`'s row.
async function sendParkedTo(a, name) {
  await showing(a, '[data-testid=parked]', /\S/);
  await until(`${name}'s recipient row on ${a.label}`, () =>
    a.s.run("const r = [...document.querySelectorAll('[data-testid=recipient-row]')].find((e) => e.querySelector('.qv-row-label')?.textContent === arguments[0]); if (r) r.click(); return !!r;", [name]),
  );
}

// Settings, Local storage, Choose folder: the chooser answers `folder`.
async function chooseDownloadFolder(h, folder) {
  h.answer({ open: [folder] });
  await toTab(h.s, 'Settings');
  await until('the Local storage row', () => clickText(h.s, 'Local storage'));
  await until('the Choose folder button', () => clickText(h.s, 'Choose folder'));
}

// B's transfer opened from its Activity: in flight when it still is a few
// seconds after the accept, or else (a small file may be home first, its
// notice gone) its record on top of the list.
async function openReceived(b) {
  await toTab(b.s, 'Activity');
  const inFlight = await until(`${b.label}'s transfer in flight`, () =>
    b.s.run("const sec = [...document.querySelectorAll('.qv-section')].find((e) => e.textContent.startsWith('IN FLIGHT')); const r = sec?.querySelector('button.qv-row'); if (r) r.click(); return !!r;"), 5_000).catch(() => false);
  if (!inFlight) await firstRecord(b, /Saved in/);
}

// B's page once it names `folder` as where the files went (its progress
// screen, or the notice of a receive that ended on no screen of it); the
// notice of an earlier receive may still show, naming its own folder.
const savedIn = (b, folder) => showing(b, '#root', new RegExp(`[Ss]aved in ${folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?!/)`));

// A's progress screen for the send just started, once it is there.
const sendScreen = (a) => showing(a, '[data-testid=progress] .qv-kicker', /TRANSFERRING TO|TRANSFER COMPLETE|TRANSFER FAILED|WAITING/);

describe("a new user's first hour", { skip: missing || false }, () => {
  const hosts = {};
  const ids = {};
  let dir, lan, hub, names;

  before(async () => {
    mkdirSync(shots, { recursive: true });
    rmSync(path.join(shots, 'steps.json'), { force: true });
    dir = mkdtempSync(path.join(tmpdir(), 'qv-first-hour-'));
    lan = makeLan(`qvfh${process.pid}`, 2);
    const hubSocket = path.join(dir, 'hub.sock');
    hub = await startHub(process.env.QV_BLE_HUB_BIN, hubSocket);
    for (const [label, index] of [['A', 1], ['B', 2]]) {
      hosts[label] = await startHost({ label, index, lan, dir, binary, hubSocket, fixtureBin: process.env.QV_FIXTURE_BIN });
      await placeWindow(hosts[label], index - 1);
    }
  });
  after(async () => {
    if (hosts.B) {
      try {
        inB(hosts.B, ['umount', '-l', path.join(dir, 'small')]);
      } catch {}
    }
    for (const h of Object.values(hosts)) {
      writeFileSync(path.join(shots, `${h.label}.log`), h.driver.log.text);
      await h.stop().catch(() => {});
    }
    hub?.kill();
    lan?.drop();
    if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 20 });
  });

  test('pair: both pages show the same six digits, both confirm', async () => {
    const { A: a, B: b } = hosts;
    const paired = await pairFromWindows(a, b, async (h, digits) => shoot('01-pairing-digits', [h], { host: h.label, digits }));
    Object.assign(ids, paired);
    assert.equal(paired.digits.A, paired.digits.B);
  });

  test("see each other's names", async () => {
    const { A: a, B: b } = hosts;
    names = { onA: await nameOn(a, ids.bId), onB: await nameOn(b, ids.aId) };
    await shoot('02-names', [a, b], names);
    assert.equal(names.onA, 'host-b', "A names B by B's device name");
    assert.equal(names.onB, 'host-a', "B names A by A's device name");
  });

  test('drop a file on the window, send it, see it received with its folder named', async () => {
    const { A: a, B: b } = hosts;
    const file = randomFile(path.join(dir, 'send', 'holiday notes.txt'), 200_000);
    await toTab(a.s, 'Home');
    await dropOnWindow(a, [file]);
    const parked = await showing(a, '[data-testid=parked]', /holiday notes\.txt/);
    await shoot('03-dropped-on-window', [a], { parked });
    await sendParkedTo(a, names.onA);
    await acceptIncoming(b);
    await sendScreen(a);
    // A small file may be home before B's Activity lists it in flight: then
    // the notice that it came is what B's page shows.
    await openReceived(b);
    const downloads = await invoke(b.s, 'get_download_dir');
    const told = await savedIn(b, downloads);
    await shoot('04-received', [a, b], { downloads, told });
    assert.equal(await sha256(path.join(downloads, 'holiday notes.txt')), await sha256(file));
  });

  test('change the download folder and receive into it at once', async () => {
    const { A: a, B: b } = hosts;
    const chosen = path.join(dir, 'B-chosen-folder');
    mkdirSync(chosen);
    await chooseDownloadFolder(b, chosen);
    await until('the new folder in Settings', async () => (await textOf(b.s, '#root')).includes(chosen));
    await shoot('05-download-folder-chosen', [b], { chosen, setting: await invoke(b.s, 'get_download_dir') });
    const file = randomFile(path.join(dir, 'send2', 'second.bin'), 3 * MIB);
    await toTab(a.s, 'Home');
    await dropOnWindow(a, [file]);
    await sendParkedTo(a, names.onA);
    await acceptIncoming(b);
    await openReceived(b);
    const told = await savedIn(b, chosen);
    const landed = readdirSync(chosen);
    await shoot('06-received-into-new-folder', [b], { landed, told });
    assert.deepEqual(landed, ['second.bin']);
  });

  test('change a file while it is being sent, and see that said', async () => {
    const { A: a, B: b } = hosts;
    const file = randomFile(path.join(dir, 'send3', 'draft.bin'), 8 * MIB);
    await toTab(a.s, 'Home');
    await dropOnWindow(a, [file]);
    await sendParkedTo(a, names.onA);
    // The send is under way (offered, its blocks about to be read) when the
    // file changes under it.
    await showing(b, '[data-testid=nearby-incoming]', /wants to send you files/);
    randomFile(file, 8 * MIB);
    await b.s.click('[data-testid=accept-incoming]');
    await sendScreen(a);
    const onA = await showing(a, '[data-testid=progress]', /TRANSFER FAILED/);
    const failure = await textOf(a.s, '[data-testid=failure-text]');
    await toTab(b.s, 'Activity');
    await shoot('07-file-changed-mid-send', [a, b], { onA, failure, onB: await textOf(b.s, '#root') });
    assert.match(onA, /The file changed while it was being sent/, "A's screen names the changed file as the cause");
  });

  test('fill the disk, and see that said before the bytes cross', async () => {
    const { A: a, B: b } = hosts;
    // Mounted where B's program sees it: in the mount namespace its network
    // namespace gave it.
    const small = path.join(dir, 'small');
    mkdirSync(small);
    inB(b, ['mount', '-t', 'tmpfs', '-o', 'size=4m', 'qvfirsthour', small]);
    await chooseDownloadFolder(b, small);
    await until('the small folder in Settings', async () => (await textOf(b.s, '#root')).includes(small));
    const file = randomFile(path.join(dir, 'send4', 'too-big.bin'), 16 * MIB);
    await toTab(a.s, 'Home');
    await dropOnWindow(a, [file]);
    await sendParkedTo(a, names.onA);
    const onA = await showing(a, '#root', /not enough space|TRANSFER FAILED|Not sent/);
    const landed = inB(b, ['ls', '-A', small]).split('\n').filter(Boolean);
    const cardShown = await b.s.run("return !!document.querySelector('[data-testid=nearby-incoming]')");
    await toTab(b.s, 'Activity');
    await shoot('08-disk-full', [a, b], { onA, cardOnB: cardShown, landed, activityB: await textOf(b.s, '#root') });
    assert.match(onA, /not enough space on the receiving device: .* needed, .* free/);
    assert.equal(cardShown, false, 'B is not asked about a send it cannot hold');
    assert.deepEqual(landed, []);
    assert.ok(existsSync(file));
  });
});
