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
