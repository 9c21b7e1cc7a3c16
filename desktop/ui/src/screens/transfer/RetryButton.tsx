import { useState } from 'preact/hooks';
import { Button, ErrorLine, useAction } from '../kit';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { isFailure, type HistoryRow } from '../../state/transfers';

// A send the history kept as failed can be retried from its record, wherever
// the record is shown; "E-1902" means nothing is left to retry.
export function recordRetryable(rec: HistoryRow): boolean {
  return rec.direction === 'sent' && isFailure(rec) && rec.failureCode !== 'E-1902';
}

// "Retry" of a failed send ("Retrying…" while it asks); the new transfer's
// screen replaces this one, and "E-1902" (nothing left to retry) hides it for good.
export function RetryButton({ id, isOffer }: { id: string; isOffer: boolean }) {
  const [gone, setGone] = useState(false);
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  if (gone) return <ErrorLine error={act.error} />;
  return (
    <>
      <Button
        testid="retry"
        disabled={act.busy}
        onClick={() =>
          act.run(async () => {
            try {
              if (isOffer) await actions.retryOfferSend(id);
              else {
                const next = await actions.retrySend(id);
                if (next) nav.replace('/transfer/progress', { id: next });
              }
            } catch (err: any) {
              if (err?.errorCode === 'E-1902' || err?.code === 'E-1902') setGone(true);
              throw err;
            }
          })
        }
      >
        {act.busy ? 'Retrying…' : 'Retry'}
      </Button>
      <ErrorLine error={act.error} />
    </>
  );
}
