// The body of scripts/demo-nearby: two real programs on a LAN of two
// namespaces and the BLE hub, paired from their windows as a person would,
// then restarted to show the pairing holds. Prints what each side showed.
//   node demo_nearby.mjs WORK_DIR   (QV_DESKTOP_BIN, QV_BLE_HUB_BIN, QV_FIXTURE_BIN set)
import path from 'node:path';
import { writeFileSync } from 'node:fs';
import { makeLan, pairFromWindows, startHost, startHub, toNearby, until } from './nearby_hosts.mjs';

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
  say('== sending from the window and the LAN cut are not in this build yet');
} catch (err) {
  console.error(`demo-nearby: ${err.message}`);
  for (const h of hosts) console.error(`--- ${h.label}'s program wrote:\n${h.driver.log.text.split('\n').slice(-40).join('\n')}`);
  process.exitCode = 1;
} finally {
  await stopAll();
  hub?.kill();
  lan?.drop();
}
