// Relays every connection to a Unix socket to a TCP port on this namespace's
// loopback, so a WebDriver server inside a network namespace can be reached
// from outside it: node unix_relay.mjs SOCKET PORT
import { createServer, connect } from 'node:net';
import { rmSync } from 'node:fs';

const [socket, port] = process.argv.slice(2);
rmSync(socket, { force: true });
createServer((c) => {
  const t = connect(Number(port), '127.0.0.1');
  c.pipe(t);
  t.pipe(c);
  c.on('error', () => t.destroy());
  t.on('error', () => c.destroy());
}).listen(socket);
