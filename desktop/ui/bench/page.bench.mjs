// The page's own costs, in Debian's chromium over the mock bridge (make bench):
//   device list: the recompute at 200 unified rows, 100 roster devices and 100
//     friends, against one JSON.stringify of the same inputs (target <= 5x);
//   Activity: 500 history records from the program's shape to a laid-out list,
//     against the same rows precomputed as markup and laid out (target <= 1.5x).
// Each figure is the median of its runs, reference and subject in one page.
import { launch, openPage } from '../tests/page_env.mjs';

const env = await launch();
try {
  const { page } = await openPage(env.browser, { logic: true });
  page.on('crash', () => console.error('the page crashed'));
  await page.setViewportSize({ width: 980, height: 720 });

  const devices = await page.evaluate(() => {
    const { devices } = window.qv;
    const unified = [];
    for (let i = 0; i < 200; i++) {
      const tier = i % 3 === 0 ? 'own' : i % 3 === 1 ? 'friend' : 'stranger';
      unified.push({
        key: `k${i}`, tier, device_id: `device-${String(i).padStart(4, '0')}-0000`, display_name: `Device ${i}`,
        device_type: i % 2 ? 'laptop' : 'phone', on_lan: i % 4 === 0, on_ble: i % 5 === 0, paired: i % 7 === 0,
        ble_token: `tok${i}abcd`, friend_account_id: tier === 'friend' ? `acct-${i % 100}` : undefined, last_active_at: 1_700_000_000 + i,
      });
    }
    const roster = Array.from({ length: 100 }, (_, i) => ({ deviceId: `device-${String(i * 3).padStart(4, '0')}-0000`, name: `Mine ${i}`, os: 'linux' }));
    const friends = Array.from({ length: 100 }, (_, i) => ({ account_id: `acct-${i}`, username: `friend${i}`, online: i % 2 === 0 }));
    const inputs = { unified, roster, friends, selfId: 'device-0000-0000', serverRoster: null, now: 1_700_000_000_000 };
    const median = (fn) => {
      const runs = [];
      for (let r = 0; r < 15; r++) {
        const t = performance.now();
        for (let i = 0; i < 50; i++) fn();
        runs.push((performance.now() - t) / 50);
      }
      runs.sort((a, b) => a - b);
      return runs[runs.length >> 1];
    };
    let sink = 0;
    const subject = median(() => (sink += devices.deriveDevices(inputs).length));
    const reference = median(() => (sink += JSON.stringify(inputs).length));
    return { subject, reference, rows: devices.deriveDevices(inputs).length, sink };
  });

  const activity = await page.evaluate(async () => {
    const { stores, transfers, navigator } = window.qv;
    stores.account.update((a) => ({ ...a, mode: 'account', hasAccount: true, serverConnected: true }));
    stores.settings.update((s) => ({ ...s, appPinSet: false }));
    window.qvRenderApp(false);
    const records = Array.from({ length: 500 }, (_, i) => ({
      id: `h${i}`, direction: i % 2 ? 'received' : 'sent', peer_device_id: `peer-${i % 40}`, peer_display_name: `Peer ${i % 40}`,
      status: i % 9 === 0 ? 'failed' : 'completed', failure_reason: i % 9 === 0 ? 'the peer went away' : '', path_class: 'lan',
      started_at: 1_700_000_000_000 + i * 1000, ended_at: 1_700_000_000_500 + i * 1000,
      files: [{ name: `file-${i}.bin`, size: 1000 * i, bytes_done: 1000 * i }],
    }));
    const names = { selfId: 'self', rosterName: () => undefined, friendName: () => undefined };
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const rowsShown = () => document.querySelectorAll('[data-testid=history-row]').length;
    navigator.nav.push('/(tabs)/activity', {});
    await frame();
    const runs = [];
    const refs = [];
    let html = '';
    for (let r = 0; r < 15; r++) {
      stores.transfers.update((t) => ({ ...t, history: [] }));
      while (rowsShown() !== 0) await frame();
      const t0 = performance.now();
      stores.transfers.update((t) => ({ ...t, history: transfers.historyRows(records, names) }));
      // The page renders on a microtask: poll there first, so the poll adds no timer's delay.
      for (let k = 0; rowsShown() !== 500; k++) await (k < 100 ? Promise.resolve() : new Promise((res) => setTimeout(res, 0)));
      void document.body.offsetHeight;
      runs.push(performance.now() - t0);
      html = document.querySelector('[data-testid=history]').outerHTML;

      const box = document.createElement('div');
      document.body.appendChild(box);
      const t1 = performance.now();
      box.innerHTML = html;
      void document.body.offsetHeight;
      refs.push(performance.now() - t1);
      box.remove();
    }
    const med = (a) => a.sort((x, y) => x - y)[a.length >> 1];
    return { subject: med(runs), reference: med(refs) };
  });

  const line = (name, s, r, target) =>
    console.log(`${name.padEnd(34)} ${s.toFixed(3).padStart(9)} ms  reference ${r.toFixed(3).padStart(9)} ms  ratio ${(s / r).toFixed(2)}x  (target <= ${target}x)`);
  console.log(`page benchmarks (chromium ${env.browser.browser()?.version() ?? ''}, medians)`);
  line(`device list recompute (${devices.rows} rows)`, devices.subject, devices.reference, 5);
  line('Activity, 500 records', activity.subject, activity.reference, 1.5);
} finally {
  await env.close();
}
