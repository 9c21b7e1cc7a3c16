import { useEffect, useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useAction } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { confirm } from '../../dialogs';
import { formatSize, plural } from '../../state/format';
import { historyFailureText } from '../../errors';
import { outcomeOf, type HistoryRow } from '../../state/transfers';
import type { DeviceRow } from '../../state/devices';
import { OfferParts } from './OfferParts';
import { RetryButton, recordRetryable } from '../transfer/RetryButton';
import { SavedWhere } from '../transfer/Progress';

type Filter = 'all' | 'sent' | 'received' | 'messages' | 'links';
let kept: Filter = 'all';

const loneLink = (t: string) => /^https?:\/\/\S+$/.test(t.trim());

export function Activity() {
  const t = useStore(S.transfers);
  const s = useStore(S.settings);
  const mail = useStore(S.mailbox);
  const q = useStore(S.nearbyRequests);
  const [filter, setFilterState] = useState<Filter>(kept);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const setFilter = (f: Filter) => ((kept = f), setFilterState(f));
  const days = s.autoDeleteDays;
  const live = t.active.filter((r) => r.state === 'running' || r.state === 'pending');
  const recs = t.history.filter((h) =>
    filter === 'all' ? true : filter === 'sent' ? h.direction === 'sent' : filter === 'received' ? h.direction === 'received' : filter === 'messages' ? h.messageText && !loneLink(h.messageText) : loneLink(h.messageText),
  );
  const showMail = filter === 'all' || filter === 'received';
  const showLinks = filter === 'all' || filter === 'links';
  const empty = recs.length === 0 && (!showMail || mail.inbox.length === 0) && (!showLinks || mail.shares.length === 0) && t.offers.length === 0 && live.length === 0;
  const labels: [Filter, string][] = [
    ['all', 'All'],
    ['sent', 'Sent'],
    ['received', 'Received'],
    ['messages', 'Messages'],
    ['links', 'Links'],
  ];
  return (
    <Screen title="Activity" testid="activity">
      <div class="qv-kicker">{days ? `LAST ${days} ${days === 1 ? 'DAY' : 'DAYS'}` : 'EVERYTHING, KEPT UNTIL YOU DELETE IT'}</div>
      <div class="qv-filters">
        {labels.map(([k, l]) => (
          <button class={filter === k ? 'qv-chip qv-chip-on' : 'qv-chip'} onClick={() => setFilter(k)}>
            {l}
          </button>
        ))}
      </div>
      {t.offers.length || q.waiting.length ? (
        <div class="qv-section">
          <div class="qv-kicker">WAITING FOR YOU</div>
          {t.offers.map((o) => (
            <div class="qv-row">
              <OfferParts offer={o} run={act.run} />
            </div>
          ))}
          {q.waiting.map((r) => (
            <div class="qv-row">
              <span class="qv-row-label">{r.peerName}</span>
              <Button onClick={() => act.run(() => actions.acceptNearbyIncoming(r.sessionId))}>Accept</Button>
              <Button kind="ghost" onClick={() => act.run(() => actions.rejectNearbyIncoming(r.sessionId))}>
                Decline
              </Button>
            </div>
          ))}
          {t.dropped.length ? (
            <div class="qv-muted">
              {`Dropped ${plural(t.dropped.length, 'earlier request')}`} Only the 20 newest can wait for an answer — ask them to send again.
            </div>
          ) : null}
        </div>
      ) : null}
      {live.length ? (
        <div class="qv-section">
          <div class="qv-kicker">IN FLIGHT</div>
          {live.map((r) => (
            <button class="qv-row" onClick={() => nav.push('/transfer/progress', { id: r.id })}>
              {`${r.direction === 'sent' ? 'To' : 'From'} ${r.peer}`}
            </button>
          ))}
        </div>
      ) : null}
      {showMail
        ? mail.inbox.map((m) => (
            <button class="qv-row" onClick={() => nav.push('/activity/detail', { key: m.id, mailbox: true })}>
              {`From ${m.from}`} <span class="qv-row-detail">{m.summary}</span>
            </button>
          ))
        : null}
      {/* One listener for the whole list: a long history builds no handler per row. */}
      <ul class="qv-list" data-testid="history" onClick={openHistoryRow}>
        {recs.map((h) => {
          const o = outcomeOf(h);
          return (
          <li key={h.key}>
            <button class={`qv-row qv-outcome-${o.outcome}`} data-testid="history-row" data-key={h.key} data-outcome={o.outcome}>
              <span class="qv-outcome-mark" aria-hidden="true">{o.mark}</span>
              <span class="qv-row-label">{`${h.direction === 'sent' ? 'To' : 'From'} ${h.peer}`}</span>
              <span class="qv-row-detail" data-testid="outcome">{o.words}</span>
              <span class="qv-row-detail">{h.summary}</span>
              {h.tier ? <span class="qv-chip" data-testid="tier">{h.tier}</span> : null}
            </button>
          </li>
          );
        })}
      </ul>
      {showLinks
        ? mail.shares.map((sh) => (
            <button class="qv-row" onClick={() => nav.push('/activity/detail', { key: sh.id, share: true })}>
              Public link <span class="qv-row-detail">{sh.label}</span>
            </button>
          ))
        : null}
      {empty ? (
        <div class="qv-muted">{filter === 'all' ? 'Nothing yet. Send something from the home screen, or ask someone to send you a file — it will show up here.' : `Nothing under ${labels.find(([k]) => k === filter)![1]}.`}</div>
      ) : (
        <div class="qv-foot">END OF HISTORY</div>
      )}
      <ErrorLine error={act.error} />
    </Screen>
  );
}

function openHistoryRow(e: MouseEvent) {
  const row = (e.target as Element | null)?.closest?.('[data-key]');
  if (row) nav.push('/activity/detail', { key: row.getAttribute('data-key') ?? '' });
}

function outcomeText(h: HistoryRow): string {
  if (h.ok) return 'Delivered';
  if (h.declinedBy) return h.declinedBy === 'local' ? 'You declined this transfer' : `${h.peer} declined this transfer`;
  if (h.cancelledBy) return h.cancelledBy === 'local' ? 'You cancelled this transfer' : h.cancelledBy === 'peer' ? `${h.peer} cancelled this transfer` : 'This transfer was cancelled';
  return 'Failed';
}

// The device a record's peer is listed as now: its own device, else one of its
// account's. A peer no longer listed cannot be picked, so no send is offered.
function recordPeerDevice(h: HistoryRow, devices: DeviceRow[]): DeviceRow | undefined {
  const all = devices.filter((d) => !d.isSelf);
  return (h.peerDeviceId && all.find((d) => d.deviceId === h.peerDeviceId)) || (h.peerAccount ? all.find((d) => d.account === h.peerAccount) : undefined);
}

function SavedFile({ name, size, path }: { name: string; size: number; path: string }) {
  const [exists, setExists] = useState<boolean | null>(null);
  useEffect(() => {
    if (path) actions.savedFileExists(path).then(setExists, () => setExists(null));
  }, [path]);
  if (exists === false) return <div class="qv-row">{`${name} — Deleted · ${formatSize(size)}`}</div>;
  return (
    <div class="qv-row">
      <span class="qv-row-label">{name}</span>
      {path ? (
        <>
          <Button kind="ghost" onClick={() => void actions.openSavedFile(path).catch(() => {})}>
            Open
          </Button>
          <Button kind="ghost" onClick={() => void actions.revealSavedFile(path).catch(() => {})}>
            Show in folder
          </Button>
        </>
      ) : null}
    </div>
  );
}

export function ActivityDetail({ params }: { params: Record<string, unknown> }) {
  const t = useStore(S.transfers);
  const mail = useStore(S.mailbox);
  const devices = useStore(S.devices);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  // The sender of an item downloaded here: the item leaves the mailbox store
  // once fetched, and the screen still says where it went.
  const [saved, setSaved] = useState<{ from: string } | null>(null);
  const key = String(params.key ?? '');
  const h = t.history.find((x) => x.key === key);
  useEffect(() => {
    if (h && h.direction === 'received' && !h.seenAt) void actions.markTransferSeen(h.key).catch(() => {});
  }, [h?.key]);
  if (params.mailbox) {
    const m = mail.inbox.find((x) => x.id === key);
    if (saved)
      return (
        <Screen title={`From ${saved.from}`} back testid="activity-detail">
          <div>Downloaded — Saved to Downloads.</div>
        </Screen>
      );
    if (!m) return <Screen title="RECORD NO LONGER AVAILABLE" back testid="activity-detail" />;
    return (
      <Screen title={`From ${m.from}`} back testid="activity-detail">
        <Button onClick={() => act.run(async () => (await actions.fetchMailboxItem(m.id), setSaved({ from: m.from })))}>Download to this device</Button>
        <Button
          kind="danger"
          onClick={async () => {
            if (await confirm('Decline this delivery?', 'It is deleted from the server unopened. This cannot be undone.', 'Decline')) await act.run(() => actions.declineMailboxBatch([m.id]));
          }}
        >
          Decline this delivery
        </Button>
        <ErrorLine error={act.error} />
      </Screen>
    );
  }
  if (params.share) {
    const sh = mail.shares.find((x) => x.id === key);
    if (!sh) return <Screen title="RECORD NO LONGER AVAILABLE" back testid="activity-detail" />;
    return (
      <Screen title="Public link" back testid="activity-detail">
        <div class="qv-mono">{sh.url}</div>
        <Button onClick={() => act.run(() => actions.copyText(sh.url))}>Copy link</Button>
        <Button kind="danger" onClick={() => act.run(() => actions.revokeShareLink(sh.id))}>
          Revoke link
        </Button>
        <ErrorLine error={act.error} />
      </Screen>
    );
  }
  if (!h) return <Screen title="RECORD NO LONGER AVAILABLE" back testid="activity-detail" />;
  const peerDevice = recordPeerDevice(h, devices);
  return (
    <Screen kicker={h.direction === 'sent' ? 'SENT' : 'RECEIVED'} title={h.peer} back testid="activity-detail">
      <div>{outcomeText(h)}</div>
      <div class="qv-muted">{`${h.durationSecs} s`}</div>
      <div class="qv-muted">{h.tier ? `${h.tier} path` : 'Path not recorded'}</div>
      <div class="qv-muted">End-to-end encrypted</div>
      {!h.ok && h.error ? <div class="qv-error">{historyFailureText(h.failureCode, h.direction, h.error, h.peer)}</div> : null}
      {h.failureCode ? <Button kind="ghost" onClick={() => act.run(() => actions.copyText(h.failureCode))}>{`Copy error code ${h.failureCode}`}</Button> : null}
      {h.files.map((f) => (
        <SavedFile name={f.name} size={f.size} path={f.savedPath} />
      ))}
      {h.ok && h.direction === 'received' ? <SavedWhere paths={h.files.map((f) => f.savedPath)} /> : null}
      {h.messageText ? (
        <div class="qv-card">
          <div class="qv-pre">{h.messageText}</div>
          <Button kind="ghost" onClick={() => act.run(() => actions.copyText(h.messageText))}>
            Copy message
          </Button>
        </div>
      ) : null}
      {recordRetryable(h) ? <RetryButton id={h.key} isOffer={false} /> : null}
      {peerDevice ? (
        <div class="qv-card">
          <Button testid="send-to-peer" onClick={() => (S.selection.set({ ...S.selection.get(), targets: [peerDevice] }), nav.push('/transfer/compose'))}>
            {`Send files to ${h.peer}`}
          </Button>
          <div class="qv-muted">The files above are not kept — you pick them again.</div>
        </div>
      ) : null}
      <Button
        kind="danger"
        onClick={async () => {
          if (await confirm('Remove from history?', 'Only this list entry goes. The files themselves stay on disk, and the other device keeps its own record.', 'Remove'))
            await act.run(async () => (await actions.deleteTransferRecord(h.key), nav.back()));
        }}
      >
        Remove from history
      </Button>
      <ErrorLine error={act.error} />
    </Screen>
  );
}

export function FileView({ params }: { params: Record<string, unknown> }) {
  const path = String(params.path ?? '');
  return (
    <Screen title={String(params.name ?? path.split('/').pop() ?? '')} back testid="file-view">
      <SavedFile name={String(params.name ?? '')} size={Number(params.size) || 0} path={path} />
    </Screen>
  );
}
