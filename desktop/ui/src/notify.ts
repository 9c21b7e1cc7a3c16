// System notifications of the main window: a tag seen for the first time after
// start is posted while the page is not the active, visible one.
import { call } from './journal';
import { isUnsupportedCommand } from './bridge';
import type { MailboxState, Store, TransfersState } from './store';

interface Item {
  tag: string;
  kind: 'offer' | 'transfer-done' | 'transfer-failed' | 'mailbox';
  title: string;
  body: string;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

function items(t: TransfersState, mail: MailboxState): Item[] {
  const out: Item[] = [];
  for (const o of t.offers) {
    out.push({
      tag: `offer:${o.id}`,
      kind: 'offer',
      title: o.sender || 'Someone',
      body: `Wants to send ${o.fileCount} ${o.fileCount === 1 ? 'file' : 'files'} · ${formatSize(o.totalBytes)}`,
    });
  }
  for (const h of t.history) {
    if (h.direction !== 'received') continue;
    const peer = h.peer || 'someone';
    if (h.ok) out.push({ tag: `transfer:${h.key}`, kind: 'transfer-done', title: `Received from ${peer}`, body: h.summary ?? '' });
    else if (!h.declinedBy && h.status !== 'cancelled' && !h.cancelledBy && !h.internetRefused)
      out.push({ tag: `transfer:${h.key}`, kind: 'transfer-failed', title: `Transfer from ${peer} failed`, body: h.error || 'It stopped before everything arrived.' });
  }
  for (const m of mail.inbox) out.push({ tag: `mailbox:${m.id}`, kind: 'mailbox', title: 'New file waiting', body: `From ${m.from} · ${m.summary}` });
  return out;
}

export function pageIsActive(): boolean {
  return document.visibilityState === 'visible' && document.hasFocus();
}

export function startNotifications(
  transfers: Store<TransfersState>,
  mailbox: Store<MailboxState>,
  isActive: () => boolean = pageIsActive,
): () => void {
  const seen = new Set<string>();
  let first = true;
  let enabled = true;
  const recompute = () => {
    const list = items(transfers.get(), mailbox.get());
    for (const it of list) {
      if (seen.has(it.tag)) continue;
      seen.add(it.tag);
      if (first || !enabled || isActive()) continue;
      call('os_notify', { kind: it.kind, tag: it.tag, title: it.title, body: it.body }).catch((err) => {
        if (isUnsupportedCommand(err)) enabled = false;
      });
    }
    first = false;
  };
  const a = transfers.subscribe(recompute);
  const b = mailbox.subscribe(recompute);
  return () => {
    a();
    b();
  };
}
