// The project's test account server: the server side of the account API over
// HTTPS on 127.0.0.1, state in memory, for the core's tests.
//
//   node testing/account-server/server.js --tls-dir DIR [--turn-secret TEXT]
//
// Once listening it writes one line to standard output,
//   {"port":<number>,"cert":"<absolute path of cert.pem>"}
// and nothing else ever; diagnostics go to standard error. It exits on SIGTERM,
// SIGINT, and when its standard input ends (so it never outlives the test
// process that holds the other end of that pipe).

import http2 from 'node:http2';
import { createApp } from './lib/app.js';
import { ServerState } from './lib/state.js';
import { ensureTlsFiles } from './lib/tls_files.js';

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if ((a === '--tls-dir' || a === '--turn-secret') && i + 1 < argv.length) {
      opts[a === '--tls-dir' ? 'tlsDir' : 'turnSecret'] = argv[++i];
    } else {
      throw new Error(`unknown or incomplete argument: ${a}`);
    }
  }
  if (!opts.tlsDir) throw new Error('--tls-dir DIR is required');
  return opts;
}

function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`account-server: ${e.message}\n` +
      'usage: node server.js --tls-dir DIR [--turn-secret TEXT]\n');
    process.exit(2);
  }
  let tls;
  try {
    tls = ensureTlsFiles(opts.tlsDir);
  } catch (e) {
    process.stderr.write(`account-server: TLS set-up in ${opts.tlsDir} failed: ${e.message}\n`);
    process.exit(1);
  }
  const state = new ServerState({ turnSecret: opts.turnSecret });
  // HTTP/2 by ALPN, HTTP/1.1 for clients that offer only that.
  const server = http2.createSecureServer({ key: tls.key, cert: tls.cert, allowHTTP1: true });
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
    process.stdout.write(`${JSON.stringify({ port: server.address().port, cert: tls.certPath })}\n`);
  });
}

main();
