// Puts the page's modules on window for the logic tests, in the real browser.
import * as errors from '../src/errors';
import * as summary from '../src/summary';
import * as journal from '../src/journal';
import * as events from '../src/events';
import * as running from '../src/running';
import * as notify from '../src/notify';
import * as store from '../src/store';
import * as catalogue from '../src/catalogue';
import * as dialogs from '../src/dialogs';
import * as bridge from '../src/bridge';

(window as any).qv = { errors, summary, journal, events, running, notify, store, catalogue, dialogs, bridge };
import { h, render } from 'preact';
import { ErrorBoundary } from '../src/ErrorBoundary';

(window as any).qvRenderCrash = (message: string) => {
  const Boom = () => {
    throw new Error(message);
  };
  const root = document.createElement('div');
  document.body.appendChild(root);
  render(h(ErrorBoundary, null, h(Boom, null)), root);
  return root;
};

// The stores, actions and screens, for the tests that drive them directly.
import * as devices from '../src/state/devices';
import * as transfers from '../src/state/transfers';
import * as clipboard from '../src/state/clipboard';
import * as stores from '../src/state/stores';
import * as refresh from '../src/state/refresh';
import * as timings from '../src/state/timings';
import * as boot from '../src/state/boot';
import * as radar from '../src/screens/home/radar';
import * as usernames from '../src/screens/auth/usernames';
import * as journalExport from '../src/screens/settings/journal_export';
import * as qr from '../src/screens/qr';
import * as navigator from '../src/nav/navigator';
import * as routes from '../src/nav/routes';
import * as wiring from '../src/prompts/wiring';
import * as tours from '../src/prompts/tours';
import { actions } from '../src/actions';
import { Shell } from '../src/nav/Shell';
import { globalCss } from '../src/styles';

Object.assign((window as any).qv, { devices, transfers, clipboard, stores, refresh, timings, boot, radar, usernames, journalExport, qr, navigator, routes, wiring, tours, actions });

(window as any).qvRenderApp = (popup = false) => {
  const style = document.createElement('style');
  style.textContent = globalCss;
  document.head.appendChild(style);
  const root = document.createElement('div');
  root.id = 'app-root';
  // laid out as the program's own root: a column the app fills to the bottom
  root.style.cssText = 'height:100%;display:flex;flex-direction:column;';
  document.body.appendChild(root);
  render(h(Shell, { popup }), root);
  return root;
};
