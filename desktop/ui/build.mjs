// Builds the front end into <out>/dist and writes <out>/csp.json: the
// content-security hashes of the entry script's style texts and of every script.
//   node build.mjs --out DIR --catalogue FILE [--serve]
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

const outRoot = path.resolve(arg('--out', path.join(here, 'out')));
const catalogue = path.resolve(arg('--catalogue', path.join(outRoot, 'catalogue.json')));
const serve = process.argv.includes('--serve');
const dist = path.join(outRoot, 'dist');

// The vietnamese Chakra Petch woff2 files travel inside the style sheet.
const inlineVietnamese = {
  name: 'inline-vietnamese-woff2',
  setup(build) {
    build.onLoad({ filter: /chakra-petch-vietnamese-.*\.woff2$/ }, (args) => ({
      contents: readFileSync(args.path),
      loader: 'dataurl',
    }));
  },
};

const pkg = JSON.parse(readFileSync(path.join(here, 'package.json'), 'utf8'));
// The account server's endpoint is a build setting; a program started with
// QV_SERVER_URL hands the page its own instead.
const serverUrl = process.env.QV_UI_SERVER_URL || 'wss://api.quorvane.app/ws';

export function sharedOptions(catalogueFile) {
  return {
    define: { __QV_SERVER_URL__: JSON.stringify(serverUrl), __QV_UI_VERSION__: JSON.stringify(pkg.version) },
    bundle: true,
    jsx: 'automatic',
    jsxImportSource: 'preact',
    loader: { '.woff2': 'file', '.woff': 'file' },
    assetNames: '[name]-[hash]',
    publicPath: '/assets',
    alias: { 'qv-catalogue': catalogueFile },
    plugins: [inlineVietnamese],
    logLevel: 'warning',
    legalComments: 'none',
  };
}

const sha256b64 = (data) => createHash('sha256').update(data).digest('base64');

async function styleTexts() {
  const probe = await esbuild.build({
    ...sharedOptions(catalogue),
    entryPoints: [path.join(here, 'src/styles.ts')],
    format: 'esm',
    platform: 'neutral',
    write: false,
    outdir: path.join(outRoot, 'probe'),
  });
  const js = probe.outputFiles.find((f) => f.path.endsWith('.js')).text;
  const mod = await import('data:text/javascript;base64,' + Buffer.from(js).toString('base64'));
  return [mod.fontFaceCss, mod.globalCss];
}

async function build() {
  rmSync(dist, { recursive: true, force: true });
  mkdirSync(path.join(dist, 'assets'), { recursive: true });
  const result = await esbuild.build({
    ...sharedOptions(catalogue),
    entryPoints: [path.join(here, 'src/index.tsx'), path.join(here, 'src/AppShell.tsx')],
    outdir: path.join(dist, 'assets'),
    entryNames: '[name]-[hash]',
    chunkNames: 'defineProperty-[hash]',
    format: 'esm',
    splitting: true,
    minify: true,
    target: ['es2020'],
    metafile: true,
  });
  const outputs = Object.keys(result.metafile.outputs).map((p) => path.relative(dist, path.resolve(p)));
  const entry = outputs.find((p) => /^assets\/index-[A-Z0-9]{8}\.js$/.test(p));
  const css = outputs.find((p) => /^assets\/index-[A-Z0-9]{8}\.css$/.test(p));
  const shared = outputs.filter((p) => /^assets\/defineProperty-[A-Z0-9]{8}\.js$/.test(p));
  const shell = outputs.find((p) => /^assets\/AppShell-[A-Z0-9]{8}\.js$/.test(p));
  if (!entry || !css || !shell || shared.length !== 1) throw new Error(`unexpected build outputs: ${outputs.join(', ')}`);
  const html =
    '<!doctype html>\n<html lang="en">\n<head>\n<meta charset="UTF-8">\n' +
    '<meta name="viewport" content="width=device-width, initial-scale=1.0, viewport-fit=cover">\n' +
    '<title>quorvane</title>\n' +
    `<script type="module" crossorigin src="/${entry}"></script>\n` +
    `<link rel="modulepreload" crossorigin href="/${shared[0]}">\n` +
    `<link rel="stylesheet" crossorigin href="/${css}">\n` +
    '</head>\n<body>\n<div id="root"></div>\n</body>\n</html>\n';
  writeFileSync(path.join(dist, 'index.html'), html);

  const scripts = outputs.filter((p) => p.endsWith('.js')).sort();
  const csp = {
    styleHashes: (await styleTexts()).map((t) => `'sha256-${sha256b64(t)}'`),
    scriptHashes: scripts.map((p) => ({ path: '/' + p, hash: `'sha256-${sha256b64(readFileSync(path.join(dist, p)))}'` })),
  };
  writeFileSync(path.join(outRoot, 'csp.json'), JSON.stringify(csp, null, 2) + '\n');
  return csp;
}

const isMain = process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url);
if (isMain && serve) {
  // Development: the program loads http://127.0.0.1:1420 instead of its table.
  await build();
  const ctx = await esbuild.context({
    ...sharedOptions(catalogue),
    entryPoints: [path.join(here, 'src/index.tsx'), path.join(here, 'src/AppShell.tsx')],
    outdir: path.join(dist, 'assets'),
    entryNames: '[name]-[hash]',
    chunkNames: 'defineProperty-[hash]',
    format: 'esm',
    splitting: true,
  });
  await ctx.watch();
  await ctx.serve({ host: '127.0.0.1', port: 1420, servedir: dist });
  console.log('serving http://127.0.0.1:1420');
} else if (isMain) {
  await build();
}
