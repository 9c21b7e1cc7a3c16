// The frame of the main app: the rail or the bottom bar, the current screen,
// the gates and the prompts.
import { useEffect, useState } from 'preact/hooks';
import { useStore, Button, ErrorLine } from '../screens/kit';
import * as S from '../state/stores';
import { nav, navState, current, TABS } from './navigator';
import { guestText, paneRoute, RAIL_MIN_WIDTH } from './gates';
import { screenFor } from './routes';
import { AppLock } from './AppLock';
import { PromptLayer, StatusBanner, Toast, TransferBanner } from '../prompts/Prompts';
import { startPromptWiring } from '../prompts/wiring';
import { TourCard } from '../prompts/TourCard';
import { actions } from '../actions';

const TAB_LABELS: Record<string, string> = {
  '/(tabs)': 'Home',
  '/(tabs)/activity': 'Activity',
  '/(tabs)/groups': 'Groups',
  '/(tabs)/clipboard': 'Clipboard',
  '/(tabs)/settings': 'Settings',
};

function useWidth(): number {
  const [w, setW] = useState(window.innerWidth);
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return w;
}

function Tabs({ kind }: { kind: 'rail' | 'bar' }) {
  const s = useStore(navState);
  const account = useStore(S.account);
  const t = useStore(S.transfers);
  const friends = useStore(S.friends);
  const guest = account.mode !== 'account';
  const tabs = TABS.filter((r) => !(guest && (r === '/(tabs)/groups' || r === '/(tabs)/clipboard')));
  return (
    <nav class={kind === 'rail' ? 'qv-rail' : 'qv-bar-tabs'} data-testid={kind === 'rail' ? 'rail' : 'tab-bar'}>
      {kind === 'rail' ? <div class="qv-wordmark">quorvane</div> : null}
      {tabs.map((r) => {
        const dot = r === '/(tabs)/activity' ? t.offers.length > 0 : r === '/(tabs)/settings' ? !guest && friends.requests.length > 0 : false;
        return (
          <button class={s.tab === r && s.stack.length === 0 ? 'qv-tab qv-tab-on' : 'qv-tab'} data-testid={`tab-${TAB_LABELS[r]}`} onClick={() => nav.push(r)}>
            {TAB_LABELS[r]}
            {dot ? <span class="qv-dot" aria-label={r === '/(tabs)/activity' ? 'offers waiting' : 'friend requests waiting'} /> : null}
          </button>
        );
      })}
    </nav>
  );
}

function NeedsAccount({ text }: { text: string }) {
  return (
    <section class="qv-page" data-testid="needs-account">
      <h1 class="qv-title">Needs an account</h1>
      <div>{text}</div>
      <Button onClick={() => nav.push('/auth/signin')}>Create an account</Button>
      {nav.canGoBack() ? (
        <Button kind="ghost" onClick={() => nav.back()}>
          Go back
        </Button>
      ) : null}
    </section>
  );
}

function Current() {
  const s = useStore(navState);
  const account = useStore(S.account);
  const devices = useStore(S.devices);
  const entry = current(s);
  const guest = account.mode === 'guest';
  let text = guest ? guestText(entry.route) : undefined;
  if (text && entry.route === '/devices/detail') {
    const d = devices.find((x) => x.key === entry.params.key);
    if (d && d.kind !== 'own') text = undefined;
  }
  if (text) return <NeedsAccount text={text} />;
  const Screen = screenFor(entry.route);
  if (!Screen)
    return (
      <section class="qv-page" data-testid="unregistered">
        <div>{entry.route}</div>
        <div>not registered yet</div>
      </section>
    );
  return <Screen params={entry.params} key={entry.id} />;
}

let deepLinkTaken = false;

function CoreFailure({ error }: { error: unknown }) {
  return (
    <div class="qv-center" data-testid="core-failure" role="alert">
      <div class="qv-wordmark">quorvane</div>
      <div class="qv-title">quorvane could not start</div>
      <ErrorLine error={error} />
      {typeof (error as any)?.message === 'string' && (error as any).message ? <div class="qv-mono" data-testid="core-failure-detail">{(error as any).message}</div> : null}
      <div class="qv-muted">Nothing was changed. Fix what the message names, then start quorvane again.</div>
    </div>
  );
}

export function Shell({ popup }: { popup: boolean }) {
  const failure = useStore(S.coreFailure);
  if (failure) return <CoreFailure error={failure} />;
  return <Frame popup={popup} />;
}

function Frame({ popup }: { popup: boolean }) {
  const width = useWidth();
  const account = useStore(S.account);
  const s = useStore(navState);
  const entry = current(s);
  useEffect(() => {
    startPromptWiring(!popup);
    if (!popup && !deepLinkTaken) {
      deepLinkTaken = true;
      actions
        .takeDeepLink()
        .then((id) => {
          if (id) S.prompts.update((p) => ({ ...p, deepLink: id }));
        })
        .catch(() => {});
    }
  }, []);
  const settled = account.mode === 'guest' || account.mode === 'account';
  const rail = width >= RAIL_MIN_WIDTH;
  const pane = entry.route !== s.tab && paneRoute(entry.route, settled);
  let body;
  if (!settled && !pane) body = <Onboarding />;
  else if (pane)
    body = (
      <div class="qv-pane">
        <Current />
      </div>
    );
  else
    body = (
      <div class={rail ? 'qv-layout qv-layout-rail' : 'qv-layout qv-layout-bar'} data-layout={rail ? 'rail' : 'bar'}>
        {rail ? <Tabs kind="rail" /> : null}
        <main class="qv-content">
          <StatusBanner />
          <Current />
          <TransferBanner />
        </main>
        {rail ? null : <Tabs kind="bar" />}
      </div>
    );
  return (
    <AppLock>
      <div class="qv-app" data-route={entry.route} data-popup={popup ? 'true' : 'false'}>
        {body}
        <PromptLayer popup={popup} />
        <div class="qv-dock">
          <Toast />
          {popup || !settled ? null : <TourCard />}
        </div>
      </div>
    </AppLock>
  );
}

function Onboarding() {
  const account = useStore(S.account);
  if (account.mode === 'loading')
    return (
      <div class="qv-center" data-testid="loading">
        <div class="qv-wordmark">quorvane</div>
      </div>
    );
  const Welcome = screenFor('/auth/welcome')!;
  return (
    <div class="qv-pane">
      <Welcome params={{}} />
    </div>
  );
}
