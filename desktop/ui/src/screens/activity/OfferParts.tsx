import { Button } from '../kit';
import { actions } from '../../actions';
import { formatSize, plural } from '../../state/format';
import type { OfferEntry } from '../../state/transfers';

// The names the sender offers, the first three of them and how many more.
export function offeredNames(names: string[]): string {
  const shown = names.slice(0, 3).join(', ');
  return names.length > 3 ? `${shown} and ${names.length - 3} more` : shown;
}

// One waiting offer's label, size and answers, as the incoming card and the
// Activity screen both list it; `run` is the caller's busy-and-error wrapper.
export function OfferParts({ offer, run }: { offer: OfferEntry; run: (fn: () => Promise<unknown>) => unknown }) {
  return (
    <>
      <span class="qv-row-label">{offer.peer}</span>
      <span class="qv-row-detail">{`${plural(offer.fileCount, 'file')} · ${formatSize(offer.totalBytes)}`}</span>
      {offer.files.length > 0 ? (
        <span class="qv-row-detail" data-testid="offer-files">
          {offeredNames(offer.files.map((f) => f.name))}
        </span>
      ) : null}
      <Button onClick={() => run(() => actions.respondToOffer(offer.id, true))}>Accept</Button>
      <Button kind="ghost" onClick={() => run(() => actions.respondToOffer(offer.id, false))}>
        Decline
      </Button>
    </>
  );
}
