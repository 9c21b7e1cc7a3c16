// Joins a network namespace's loopback to a Unix socket, which any namespace
// of the machine can reach:
//   node unix_relay.mjs SOCKET PORT          connections to SOCKET go to 127.0.0.1:PORT
//                                            (a WebDriver server inside a namespace reached from outside it)
//   node unix_relay.mjs --to-socket PORT SOCKET   connections to 127.0.0.1:PORT go to SOCKET
//                                            (a server outside brought to the namespace's own 127.0.0.1)
import { createServer, connect } from 'node:net';
import { rmSync } from 'node:fs';

const args = process.argv.slice(2);
const toSocket = args[0] === '--to-socket';
const [socket, port] = toSocket ? [args[2], args[1]] : args;
const pipeBoth = (c, t) => {
  c.pipe(t);
  t.pipe(c);
  c.on('error', () => t.destroy());
  t.on('error', () => c.destroy());
};
if (toSocket) {
  createServer((c) => pipeBoth(c, connect(socket))).listen(Number(port), '127.0.0.1');
} else {
  rmSync(socket, { force: true });
  createServer((c) => pipeBoth(c, connect(Number(port), '127.0.0.1'))).listen(socket);
}
