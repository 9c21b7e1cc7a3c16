// The project's test account server: the server side of the account API over
// HTTPS on 127.0.0.1, state in memory, for the core's tests.
//
//   node testing/account-server/server.js --tls-dir DIR [--turn-secret TEXT] [--turn-uri URI]...
//   node testing/account-server/server.js --plain [--turn-secret TEXT] [--turn-uri URI]...
//
// --turn-uri names a TURN server that minted credentials point to (repeat it
// for several); without one they name turn:127.0.0.1:3478?transport=udp.
//
// The signalling WebSocket is served at "/ws" on the same port. With --plain
// the server speaks plain HTTP/1.1 (and WebSocket) on 127.0.0.1 instead of
// HTTPS. Once listening it writes one line to standard output,
//   {"port":<number>,"cert":"<absolute path of cert.pem>"}   ({"port":<number>} with --plain)
// and nothing else ever; diagnostics go to standard error. It exits on SIGTERM,
// SIGINT, and when its standard input ends (so it never outlives the test
// process that holds the other end of that pipe).

import http from 'node:http';
import http2 from 'node:http2';
import { createApp } from './lib/app.js';
import { SignalHub } from './lib/signal_hub.js';
import { ServerState } from './lib/state.js';
import { ensureTlsFiles } from './lib/tls_files.js';

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--plain') {
      opts.plain = true;
    } else if (a === '--turn-uri' && i + 1 < argv.length) {
      (opts.turnUris ??= []).push(argv[++i]);
    } else if ((a === '--tls-dir' || a === '--turn-secret') && i + 1 < argv.length) {
      opts[a === '--tls-dir' ? 'tlsDir' : 'turnSecret'] = argv[++i];
    } else {
      throw new Error(`unknown or incomplete argument: ${a}`);
    }
  }
  if (!opts.tlsDir && !opts.plain) throw new Error('--tls-dir DIR or --plain is required');
  return opts;
}

function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`account-server: ${e.message}\n` +
      'usage: node server.js (--tls-dir DIR | --plain) [--turn-secret TEXT] [--turn-uri URI]...\n');
    process.exit(2);
  }
  let tls = null;
  if (!opts.plain) {
    try {
      tls = ensureTlsFiles(opts.tlsDir);
    } catch (e) {
      process.stderr.write(`account-server: TLS set-up in ${opts.tlsDir} failed: ${e.message}\n`);
      process.exit(1);
    }
  }
  const state = new ServerState({ turnSecret: opts.turnSecret, turnUris: opts.turnUris });
  state.signalHub = new SignalHub();
  // HTTP/2 by ALPN, HTTP/1.1 for clients that offer only that (and for the
  // WebSocket upgrade).
  const server = tls ? http2.createSecureServer({ key: tls.key, cert: tls.cert, allowHTTP1: true })
    : http.createServer();
  state.signalHub.attach(server);
  const app = createApp(state);
  server.on('request', (req, res) => {
    app(req, res).catch((e) => {
      process.stderr.write(`account-server: ${e?.stack ?? e}\n`);
      res.destroy?.();
    });
  });
  server.on('sessionError', (e) => {
    if (e.code !== 'ECONNRESET') process.stderr.write(`account-server: session error: ${e.message}\n`);
  });
  server.on('tlsClientError', () => {});

  const stop = () => process.exit(0);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();

  server.listen(0, '127.0.0.1', () => {
    const port = server.address().port;
    process.stdout.write(`${JSON.stringify(tls ? { port, cert: tls.certPath } : { port })}\n`);
  });
}

main();
