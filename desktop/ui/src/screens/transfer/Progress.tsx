import { useEffect, useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useAction } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { confirm } from '../../dialogs';
import { blockedMessage, historyFailureText } from '../../errors';
import { formatSize, plural } from '../../state/format';
import { timings } from '../../state/timings';
import { savedWhere, type HistoryRow } from '../../state/transfers';
import { RetryButton, recordRetryable } from './RetryButton';
import { GuidedSteps } from '../../prompts/GuidedSteps';

function FinalRecord({ rec }: { rec: HistoryRow }) {
  // The running row leaves once the history has the transfer: a cancel read
  // from the record must still say who cancelled, not that it failed.
  if (rec.status === 'cancelled') return <Cancelled by={rec.cancelledBy} peer={rec.peer} />;
  // A send that failed stays retryable once the history has it: the row of
  // the running transfer is gone by then, the kept send is not.
  const retryable = recordRetryable(rec);
  return (
    <Screen kicker={rec.ok ? 'TRANSFER COMPLETE' : `TRANSFER FAILED · ${rec.direction === 'sent' ? 'TO' : 'FROM'} ${rec.peer.toUpperCase()}`} title={rec.ok ? 'Done' : rec.direction === 'sent' ? 'Not sent' : 'Not received'} testid="progress">
      {!rec.ok && rec.error ? <div class="qv-error">{historyFailureText(rec.failureCode, rec.direction, rec.error, rec.peer)}</div> : null}
      <ul class="qv-list">
        {rec.files.map((f) => (
          <li class="qv-row">
            <span class="qv-row-label">{f.name}</span>
            <span class="qv-row-detail">{formatSize(f.size)}</span>
          </li>
        ))}
      </ul>
      {rec.ok && rec.direction === 'received' ? <SavedWhere paths={rec.files.map((f) => f.savedPath)} /> : null}
      {retryable ? <RetryButton id={rec.key} isOffer={false} /> : null}
      <Button onClick={() => nav.back()}>Done</Button>
    </Screen>
  );
}

// Where a finished receive's files are, with the way to them.
export function SavedWhere({ paths }: { paths: (string | undefined)[] }) {
  const downloads = useStore(S.settings).downloadDir;
  const { folder, first } = savedWhere(paths);
  const where = folder || downloads;
  return (
    <>
      <div class="qv-foot" data-testid="saved-where">
        {where ? `Saved in ${where}` : 'SAVED TO YOUR DOWNLOADS FOLDER'}
      </div>
      {first ? (
        <Button kind="ghost" testid="show-in-folder" onClick={() => actions.revealSavedFile(first).catch(() => {})}>
          Show in folder
        </Button>
      ) : null}
    </>
  );
}

function Cancelled({ by, peer }: { by: string; peer: string }) {
  const who = by === 'local' ? 'You cancelled this transfer.' : by === 'peer' ? `${peer} cancelled the transfer.` : 'This transfer was cancelled.';
  return (
    <Screen kicker="TRANSFER CANCELLED" title={who} testid="progress">
      <div class="qv-muted">Whatever had already arrived is still on the other device.</div>
      <Button onClick={() => nav.back()}>Done</Button>
    </Screen>
  );
}

function useNow(ms: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}

export function Progress({ params }: { params: Record<string, unknown> }) {
  const id = String(params.id ?? '');
  const t = useStore(S.transfers);
  const phases = useStore(S.peerPhases);
  const qsPeer = useStore(S.selection).quickSharePeer;
  const caps = useStore(S.settings).caps;
  const [openedAt] = useState(Date.now());
  const now = useNow(1000);
  const [resumeAt, setResumeAt] = useState<number | null>(null);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  const row = t.active.find((r) => r.id === id || r.sessionId === id);

  const needOffset = row && (row.paused || row.blocked || row.pathDropped || row.resumedAt !== null);
  const firstOpen = row?.items.find((f) => f.status !== 'done');
  useEffect(() => {
    if (!needOffset || !firstOpen || !row?.sessionId) return;
    actions.getCommittedOffset(row.sessionId, firstOpen.key).then(setResumeAt, () => setResumeAt(null));
  }, [needOffset, firstOpen?.key, row?.paused, row?.blocked, row?.pathDropped, row?.resumedAt]);

  if (!row) {
    const rec = t.history.find((h) => h.key === id);
    if (rec) return <FinalRecord rec={rec} />;
    if (now - openedAt < timings.progressStartingMs)
      return (
        <Screen kicker="STARTING" title="Starting the transfer…" testid="progress">
          <div class="qv-muted">The transfer shows here as soon as it starts.</div>
        </Screen>
      );
    return (
      <Screen kicker="NO TRANSFER RUNNING" title="The transfer shows here as soon as it starts." testid="progress">
        <div class="qv-muted">Finished transfers are in Activity.</div>
      </Screen>
    );
  }
  if (row.state === 'cancelled') return <Cancelled by={row.cancelledBy} peer={row.peer} />;

  const sent = row.direction === 'sent';
  const peerUp = row.peer.toUpperCase();
  const n = row.items.length;
  const kicker =
    row.state === 'complete' ? 'TRANSFER COMPLETE' : row.state === 'failed' ? `TRANSFER FAILED · ${sent ? 'TO' : 'FROM'} ${peerUp}` : `TRANSFERRING ${sent ? 'TO' : 'FROM'} ${peerUp}`;
  const allOut = sent && row.totalBytes > 0 && Math.max(row.sentBytes, row.doneBytes) >= row.totalBytes;
  const title =
    row.state === 'complete'
      ? 'Done'
      : row.state === 'failed'
        ? sent
          ? 'Not sent'
          : 'Not received'
        : allOut && row.state === 'running'
          ? 'Confirming…'
          : `${sent ? 'Sending' : 'Receiving'} ${plural(n, 'item')}`;
  const shown = sent ? Math.max(row.doneBytes, row.sentBytes) : row.doneBytes;
  const pct = row.totalBytes > 0 ? Math.min(100, Math.floor((shown / row.totalBytes) * 100)) : row.state === 'complete' ? 100 : 0;
  const phase = phases[row.peerDeviceId];
  const retryable = sent && row.state === 'failed' && row.failureCode !== 'E-1902' && (row.isOffer ? row.offerRetryable : row.cancellable);
  const running = row.state === 'running' || row.state === 'pending';
  // One state at a time: a failed or finished transfer shows no banner of a
  // running one, and no file of it still waits.
  const fileState = (status: string) =>
    status === 'done' ? 'Done' : !running ? (sent ? 'Not sent' : 'Not received') : status === 'transferring' ? 'Transferring' : 'Queued';

  return (
    <Screen kicker={kicker} title={title} testid="progress">
      {qsPeer && qsPeer === row.peerDeviceId ? <span class="qv-chip">{sent ? 'SENDING' : 'RECEIVING'}</span> : null}
      {row.state === 'failed' && row.error ? <div class="qv-error" data-testid="failure-text">{row.error}</div> : null}
      {running && (phase === 'negotiating' || phase === 'awaiting-consent') ? <div class="qv-banner">STILL SETTING UP · NO FILES ARE MOVING YET</div> : null}
      {running && row.paused ? <div class="qv-banner" data-testid="paused-banner">PAUSED BY YOU</div> : null}
      {running && row.blocked ? <div class="qv-banner">{blockedMessage(row.blocked.reason, row.blocked.side, row.peer).text}</div> : null}
      {running && row.pathDropped ? <div class="qv-banner" data-testid="path-dropped">Connection issue — fixing it, retrying…</div> : null}
      <div class={running ? 'qv-bar qv-track' : 'qv-bar'}>
        <div class={row.state === 'failed' ? 'qv-bar-fill qv-bar-failed' : 'qv-bar-fill'} style={{ width: `${pct}%` }} />
      </div>
      <div class="qv-muted" data-testid="progress-bytes">
        {`${formatSize(shown)} / ${formatSize(row.totalBytes)} · ${pct}%`}
        {row.bytesPerSec ? ` · ${formatSize(row.bytesPerSec)}/s` : ''}
      </div>
      {sent && row.sentBytes > row.doneBytes && running ? <div class="qv-kicker">{`${formatSize(row.sentBytes)} SENT · NOT YET CONFIRMED BY THEM`}</div> : null}
      {needOffset && resumeAt !== null ? <div class="qv-kicker" data-testid="resumes-at">{`RESUMES AT ${formatSize(resumeAt)} · CONFIRMED BY THEM`}</div> : null}
      <ul class="qv-list">
        {row.items.map((f) => (
          <li class="qv-row">
            <span class="qv-row-label">{f.name}</span>
            <span class="qv-row-detail">{fileState(f.status)}</span>
          </li>
        ))}
      </ul>
      {!sent && row.state === 'complete' ? <SavedWhere paths={row.items.map((f) => f.savedPath)} /> : null}
      <div class="qv-actions">
        {running && row.pausable && !row.isOffer ? (
          row.paused ? (
            <Button testid="resume" onClick={() => act.run(() => actions.resumeTransfer(row.sessionId || row.id))}>
              Resume transfer
            </Button>
          ) : (
            <Button testid="pause" kind="ghost" onClick={() => act.run(() => actions.pauseTransfer(row.sessionId || row.id))}>
              Pause transfer
            </Button>
          )
        ) : null}
        {running && row.cancellable && !row.isOffer ? (
          <Button
            kind="danger"
            onClick={async () => {
              const ok = await confirm(
                'Cancel transfer?',
                sent ? 'The files already sent stay on the other device; the rest is dropped.' : 'The files already received stay on this device; the rest is dropped.',
                'Cancel transfer',
              );
              if (ok) await act.run(() => actions.cancelTransfer(row.sessionId || row.id));
            }}
          >
            Cancel transfer
          </Button>
        ) : null}
        {running && row.isOffer && caps.cancelOffer ? (
          <Button
            kind="danger"
            onClick={async () => {
              if (await confirm('Cancel transfer?', 'Nothing has been sent yet. Their device is told as soon as it can be reached.', 'Cancel transfer'))
                await act.run(() => actions.cancelTransferOffer(row.id));
            }}
          >
            Cancel transfer
          </Button>
        ) : null}
        {running && row.isOffer && !caps.cancelOffer ? (
          <div class="qv-muted">
            {row.state === 'running'
              ? `${row.peer} accepted, so the files are on their way. There is no way to stop it from here yet.`
              : `Waiting for ${row.peer} to accept. There is no way to stop it from here yet — if they never answer, it ends on its own.`}
          </div>
        ) : null}
        {retryable ? <RetryButton id={row.isOffer ? row.id : row.sessionId || row.id} isOffer={row.isOffer} /> : null}
        {sent && row.state === 'failed' ? (
          <Button kind="ghost" onClick={() => nav.push('/transfer/files')}>
            Send again
          </Button>
        ) : null}
        {!sent && row.state === 'failed' && row.failureRemedy === 'choose-download-dir' ? (
          <Button kind="ghost" onClick={() => act.run(() => actions.chooseDownloadDir())}>
            Choose another download folder
          </Button>
        ) : null}
      </div>
      {running ? <GuidedSteps sessionId={row.sessionId || row.id} inline /> : null}
      <ErrorLine error={act.error} />
    </Screen>
  );
}
