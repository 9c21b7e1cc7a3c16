// Each window reports how many of its transfers are running; the program's quit
// guard keeps the last report per window.
import { host } from './bridge';
import type { Store, TransfersState } from './store';

export const RUNNING_EVENT = 'ui://running-transfers';

export function startRunningReport(label: string, transfers: Store<TransfersState>): () => void {
  let last = -1;
  return transfers.subscribe((t) => {
    const running = t.active.filter((r) => r.state === 'running').length;
    if (running === last) return;
    last = running;
    host()
      .emit(RUNNING_EVENT, { label, running })
      .catch(() => {});
  });
}
