// Launches Debian's chromium through playwright-core (no browser download) and
// serves the built page from a fake origin with the program's security policy.
import { chromium } from 'playwright-core';
import * as esbuild from 'esbuild';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sharedOptions } from '../build.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const outRoot = process.env.QV_UI_OUT || path.join(here, '..', 'out');
export const ORIGIN = 'http://qv.test';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff': 'font/woff', '.woff2': 'font/woff2' };

export function contentSecurityPolicy() {
  const csp = JSON.parse(readFileSync(path.join(outRoot, 'csp.json'), 'utf8'));
  return (
    "default-src 'none'; script-src 'self'; style-src 'self' " +
    csp.styleHashes.join(' ') +
    "; font-src 'self' data:; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'"
  );
}

export async function launch() {
  const profile = mkdtempSync(path.join(tmpdir(), 'qv-chromium-'));
  // The empty profile folder is chromium's --user-data-dir.
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The commands the program has a handler for (the build writes the list).
function programCommands() {
  return JSON.parse(readFileSync(path.join(outRoot, 'commands.json'), 'utf8')).available;
}

// Every command and event name the program knows.
export function programNames() {
  const j = JSON.parse(readFileSync(path.join(outRoot, 'commands.json'), 'utf8'));
  return { commands: j.commands ?? [], events: j.events ?? [] };
}

let harnessJs;
async function harness() {
  if (!harnessJs) {
    const r = await esbuild.build({
      ...sharedOptions(path.join(outRoot, 'catalogue.json')),
      entryPoints: [path.join(here, 'harness.ts')],
      write: false,
      format: 'iife',
      outdir: path.join(outRoot, 'harness'),
    });
    harnessJs = r.outputFiles.find((f) => f.path.endsWith('.js')).text;
  }
  return harnessJs;
}

// A page of the built front end (or the logic harness), with the mock bridge
// installed before any page script runs. Collects CSP violations and errors.
export async function openPage(browser, { label = 'main', answers = '{}', logic = false, bridge = true, guest = false, init = null, clock = null } = {}) {
  const page = await browser.newPage();
  const context = page;
  const problems = [];
  const messages = [];
  page.on('console', (m) => {
    messages.push(m.text());
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(
    `window.__label = ${JSON.stringify(label)}; window.__answers = ${answers}; window.__programCommands = ${JSON.stringify(programCommands())};`,
  );
  // Each page starts from empty local storage (the profile is shared), which a
  // reload keeps.
  await page.addInitScript((g) => {
    if (sessionStorage.getItem('qv.test.fresh')) return;
    sessionStorage.setItem('qv.test.fresh', '1');
    localStorage.clear();
    if (g) localStorage.setItem('qv.guestMode', '1');
  }, guest);
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install(clock);
  if (bridge) await page.addInitScript({ path: path.join(here, 'mock_bridge.js') });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const policy = contentSecurityPolicy();
  const h = logic ? await harness() : '';
  await page.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (logic) {
      if (url.pathname === '/harness.js') return route.fulfill({ status: 200, contentType: 'text/javascript', body: h });
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><script src="/harness.js"></script>' });
    }
    const file = url.pathname === '/' ? '/index.html' : url.pathname;
    let body;
    try {
      body = readFileSync(path.join(outRoot, 'dist', file));
    } catch {
      return route.fulfill({ status: 404, body: 'not found' });
    }
    return route.fulfill({ status: 200, headers: { 'content-type': types[path.extname(file)], 'content-security-policy': policy }, body });
  });
  await page.goto(`${ORIGIN}/index.html`);
  // A fake clock stands still between the test's own steps.
  if (clock) await page.clock.pauseAt(clock.time + 60_000);
  return { page, context, problems, messages };
}
