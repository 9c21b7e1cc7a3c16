// A second X display for a host whose clipboard must be its own (two
// programs on one display share one CLIPBOARD), and the X11 clipboard as a
// person's other programs use it: a copy that another program owns, and a
// paste of one target.
import { execFileSync, spawn } from 'node:child_process';

// Xvfb on the first free display number; answers { display: ':N', stop }.
export function startDisplay(size = '1280x1024x24') {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  return new Promise((resolve, reject) => {
    let out = '';
    proc.once('exit', (code) => reject(new Error(`Xvfb ended (${code}) before it named its display`)));
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (!out.includes('\n')) return;
      resolve({
        display: `:${out.trim()}`,
        stop: () => new Promise((done) => (proc.exitCode !== null ? done() : (proc.once('exit', done), proc.kill('SIGTERM')))),
      });
    });
  });
}

// Another program's copy on `display`: xclip owns CLIPBOARD with `bytes` as
// `target` until a later copy takes it. Answers a function that ends it.
export function copyOnDisplay(display, target, bytes) {
  const proc = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', target, '-i'], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'] });
  proc.stdin.end(bytes);
  return () => {
    if (proc.exitCode === null) proc.kill('SIGTERM');
  };
}

// What a paste of `target` on `display` gets ('' when nothing offers it).
export function pasteOnDisplay(display, target) {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard', '-t', target], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10_000, stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';  // no owner, or the owner offers no such target
  }
}

