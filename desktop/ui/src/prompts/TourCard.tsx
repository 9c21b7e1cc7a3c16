// The card of the guided tour on the current screen, and the outline on the
// control its step points at.
import { useEffect, useState } from 'preact/hooks';
import { useStore, Button } from '../screens/kit';
import * as S from '../state/stores';
import { navState, current } from '../nav/navigator';
import { actions } from '../actions';
import { tourFor, doneFlag, seenFlag, GUIDES_OFF } from './tours';

const hidden = new Set<string>(); // "Later" and "Hide guide": until the app starts again

export function TourCard() {
  const flags = useStore(S.uiFlags);
  const route = current(useStore(navState)).route;
  const [step, setStep] = useState<Record<string, number>>({});
  const [, redraw] = useState(0);
  const view = tourFor(route, flags, hidden, step);
  const target = view?.phase === 'step' ? view.tour.steps[view.index].target : '';

  useEffect(() => {
    if (!target) return;
    const el = document.querySelector(`[data-testid="${target}"]`);
    el?.classList.add('qv-guide-target');
    return () => el?.classList.remove('qv-guide-target');
  }, [target, route]);
  useEffect(() => {
    if (view?.phase === 'step') void actions.setUiFlag(seenFlag(view.tour.id, view.index), true).catch(() => {});
  }, [view?.tour.id, view?.phase === 'step' ? view.index : -1]);

  if (!view) return null;
  const { tour } = view;
  const hide = () => (hidden.add(tour.id), redraw((n) => n + 1));
  const finish = () => void actions.setUiFlag(doneFlag(tour.id), true).catch(() => {});
  const off = () => void actions.setUiFlag(GUIDES_OFF, true).catch(() => {});
  if (view.phase === 'intro')
    return (
      <div class="qv-guide" data-testid="guide" role="dialog" aria-label={tour.title}>
        <div class="qv-kicker">GUIDE</div>
        <div class="qv-title">{tour.title}</div>
        <div>{tour.intro}</div>
        <Button testid="guide-continue" onClick={() => setStep((s) => ({ ...s, [tour.id]: 0 }))}>
          Continue
        </Button>
        <Button kind="ghost" testid="guide-later" onClick={hide}>
          Later
        </Button>
      </div>
    );
  const i = view.index;
  const s = tour.steps[i];
  const last = i === tour.steps.length - 1;
  return (
    <div class="qv-guide" data-testid="guide" role="dialog" aria-label={tour.title}>
      <div class="qv-kicker" data-testid="guide-step">{`Step ${i + 1} of ${tour.steps.length}, ${s.title}`}</div>
      <div>{s.text}</div>
      <Button testid="guide-next" onClick={() => (last ? finish() : setStep((st) => ({ ...st, [tour.id]: i + 1 })))}>
        {last ? 'Done' : 'Next'}
      </Button>
      <Button kind="ghost" testid="guide-skip" onClick={finish}>
        Skip guide
      </Button>
      <Button kind="ghost" testid="guide-hide" onClick={hide}>
        Hide guide
      </Button>
      <Button kind="ghost" testid="guide-off" onClick={off}>
        Turn off all guides
      </Button>
    </div>
  );
}
