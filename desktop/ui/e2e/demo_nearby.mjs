// The body of scripts/demo-nearby: two real programs on a LAN of two
// namespaces and the BLE hub, paired from their windows as a person would,
// restarted to show the pairing holds; then A sends a folder of sample files
// from its window, B accepts, and the LAN is cut in the middle of the large
// one. Prints what each side showed, where the files landed, and whether the
// bytes match.
//   node demo_nearby.mjs WORK_DIR   (QV_DESKTOP_BIN, QV_BLE_HUB_BIN, QV_FIXTURE_BIN set)
import path from 'node:path';
import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import { acceptIncoming, invoke, makeLan, openInFlight, pairFromWindows, progressOf, record, seen, sendFromWindow, sentFromWindow, showing, startHost, startHub, toNearby, until } from './nearby_hosts.mjs';

const dir = process.argv[2];
const binary = process.env.QV_DESKTOP_BIN;
const hubBin = process.env.QV_BLE_HUB_BIN;
const fixtureBin = process.env.QV_FIXTURE_BIN;
const say = (line) => console.log(line);
const hosts = [];
let hub, lan;
const stopAll = async () => {
  for (const h of hosts.splice(0)) await h.stop().catch(() => {});
};
try {
  lan = makeLan(`qvdemo${process.pid}`, 2);
  say(`== a LAN of two hosts: ${lan.name}-h1 (10.79.0.1, A) and ${lan.name}-h2 (10.79.0.2, B), the BLE hub at ${dir}/hub.sock`);
  const hubSocket = path.join(dir, 'hub.sock');
  hub = await startHub(hubBin, hubSocket);
  const start = async (label, index) => {
    const h = await startHost({ label, index, lan, dir, binary, hubSocket, fixtureBin });
    hosts.push(h);
    return h;
  };
  say('== two programs, each a device of an account of its own');
  const a = await start('A', 1);
  const b = await start('B', 2);
  say('== B turns on Visible; A picks B on its Nearby screen');
  const { digits, bId } = await pairFromWindows(a, b, async (h, shown) => {
    say(`   ${h.label}'s page shows the digits ${shown}`);
    writeFileSync(path.join(dir, `digits-${h.label}.png`), await h.s.screenshot());
  });
  say(`== both confirmed ${digits.A}: A lists B (${bId.slice(0, 16)}…) as paired, and B lists A`);
  say('== both restart: the link is proven again without digits');
  await stopAll();
  const a2 = await start('A', 1);
  const b2 = await start('B', 2);
  await toNearby(a2.s);
  await toNearby(b2.s);
  await until('a reconnect proven across the restart', async () => {
    const logs = [a2.driver.log.text, b2.driver.log.text];
    return logs.some((t) => t.includes('ty=reconnect-confirm')) && logs.some((t) => t.includes('ty=reconnect-proof'));
  });
  say('   reconnect authentication passed');

  const folder = path.join(dir, 'samples');
  mkdirSync(folder, { recursive: true });
  const samples = [['note.txt', 2_000], ['photo.bin', 3_000_000], ['large.bin', 512 * 1024 * 1024]].map(([name, size]) => {
    const file = path.join(folder, name);
    const fd = openSync(file, 'w');
    for (let left = size; left > 0; left -= 4 << 20) writeSync(fd, randomBytes(Math.min(4 << 20, left)));
    closeSync(fd);
    return file;
  });
  say(`== A sends ${samples.length} files from its window (${samples.map((f) => path.basename(f)).join(', ')})`);
  await record(b2, ['onIncomingProgress']);
  await sendFromWindow(a2, bId, samples);
  say(`   B's page: ${(await acceptIncoming(b2)).replace(/Accept.*$/, '')}`);
  await sentFromWindow(a2);
  await openInFlight(b2);
  const committed = async () => Math.max(0, ...(await seen(b2)).filter(([n]) => n === 'onIncomingProgress').map(([, p]) => p.committed_offset));
  await until('a quarter of the large file on B', async () => (await committed()) >= 128 * 1024 * 1024);
  say(`== A's cable out (B had ${await committed()} bytes of large.bin)`);
  lan.cut(1);
  const banner = await showing(a2, '[data-testid=progress] .qv-banner', /Paused|Connection issue/).catch(() => '(no banner)');
  say(`   A's page: ${banner}`);
  lan.mend(1);
  say('== cable back in');
  await until('both pages to read complete', async () => (await progressOf(a2.s))?.kicker === 'TRANSFER COMPLETE' && (await progressOf(b2.s))?.kicker === 'TRANSFER COMPLETE');
  for (const h of [a2, b2]) say(`   ${h.label}'s page: ${(await progressOf(h.s)).text}`);
  const downloads = await invoke(b2.s, 'get_download_dir');
  say(`== B's download folder ${downloads}: ${readdirSync(downloads).join(', ')}`);
  const digest = (f) => createHash('sha256').update(readFileSync(f)).digest('hex');
  const same = samples.every((f) => digest(f) === digest(path.join(downloads, path.basename(f))));
  say(same ? '   every file is byte-identical' : '   THE BYTES DIFFER');
  if (!same) process.exitCode = 1;
} catch (err) {
  console.error(`demo-nearby: ${err.message}`);
  for (const h of hosts) console.error(`--- ${h.label}'s program wrote:\n${h.driver.log.text.split('\n').slice(-40).join('\n')}`);
  process.exitCode = 1;
} finally {
  await stopAll();
  hub?.kill();
  lan?.drop();
}
