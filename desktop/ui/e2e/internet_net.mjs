// The hosts of the window suites that cross the internet: testing/netns-internet
// grown by its LAN (hosts a and a2 on a LAN of their own, each with an uplink
// to s; b on a network that reaches only s), with coturn in s on 192.0.2.10,
// its credentials made for this run only. Needs root, iproute2, nftables and
// coturn's turnserver.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { onPath, until } from './nearby_hosts.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const netnsInternet = path.resolve(here, '../../../testing/netns-internet');

// Why these hosts cannot be made here ('' when they can), beyond what every
// suite of hosts needs.
export const missingForInternet = () =>
  !onPath('nft') ? 'nftables (nft) is missing' : !onPath('turnserver') ? "coturn's turnserver is missing (scripts/install-deps)" : '';

// The hosts under `name`, coturn's files under `dir`. `drop` stops coturn
// by its process id, keeps its log in `keep` (a folder) when given, and
// removes the hosts.
export async function makeInternet(name, dir, keep) {
  const run = (...args) => execFileSync(netnsInternet, args);
  run('down', name);
  run('up', name, 'lan');
  const s = `${name}s`;
  const secret = randomBytes(16).toString('hex');
  const log = path.join(dir, 'turn.log');
  const turn = spawn('ip', ['netns', 'exec', s, 'turnserver', '-n', '-v', '--listening-ip', '192.0.2.10', '--relay-ip', '192.0.2.10', '--listening-port', '3478',
    '--realm', 'quorvane.test', '--no-tls', '--no-dtls', '--no-cli', '--use-auth-secret', '--static-auth-secret', secret,
    '--log-file', log, '--simple-log', '--no-stdout-log', '--userdb', path.join(dir, 'turndb'), '--pidfile', path.join(dir, 'turn.pid')], { stdio: 'ignore' });
  await until('coturn up', async () => existsSync(log) && /Total General servers/.test(readFileSync(log, 'utf8')));
  const letters = { a: `${name}a`, a2: `${name}a2`, b: `${name}b`, s };
  return {
    name,
    hosts: [letters.a, letters.a2, letters.b],
    ns: (letter) => {
      if (!letters[letter]) throw new Error(`no host ${letter} in ${name}`);
      return letters[letter];
    },
    turn: { secret, uri: 'turn:192.0.2.10:3478?transport=udp' },
    // The programs gather their server-reflexive address at s, as at a STUN server on the internet.
    programEnv: { QV_WEBRTC_STUN: 'stun:192.0.2.10:3478' },
    // What s forwards between the uplinks: 'everything', 'udp' or 'nothing'.
    forward: (how) => run('forward', name, how),
    // a and a2's LAN: 'cut' drops every packet on it, 'mend' lets them through.
    lan: (how) => run('lan', name, how),
    // The relay allocations coturn granted so far.
    allocations: () => (readFileSync(log, 'utf8').match(/ALLOCATE processed, success/g) ?? []).length,
    async drop() {
      if (turn.exitCode === null) {
        const ended = new Promise((resolve) => turn.once('exit', resolve));
        turn.kill('SIGTERM');
        await ended;
      }
      if (keep && existsSync(log)) copyFileSync(log, path.join(keep, 'turn.log'));
      run('down', name);
    },
  };
}
