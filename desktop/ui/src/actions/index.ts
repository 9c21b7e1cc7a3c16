// Every action the screens call. Screens never call commands themselves.
// Each kind of action lives in its own file; this module gathers them.
import { getLocal } from '../state/local';
import { deviceActions } from './devices';
import { nearbyActions } from './nearby';
import { transferActions } from './transfers';
import { clipboardActions } from './clipboard';
import { permissionActions, platformGapActions } from './system';
import { friendActions } from './friends';
import { groupActions } from './groups';
import { accountActions } from './account';
import { settingsActions } from './settings';
import { recoveryActions } from './recovery';
import { linkActions } from './links';
import { diagnosticsActions } from './diagnostics';
import { enrollmentActions } from './enrollment';

export { setVisible, updateSettings } from './settings';
export { copyText } from './links';

// Every action answers with a promise, so a screen can always wait for it and
// catch its failure the same way; the type checker holds every one to that.
type Action = (...args: any[]) => Promise<unknown>;

export const actions = {
  // profile and devices
  ...deviceActions,
  // offers and nearby
  ...nearbyActions,
  // sending
  ...transferActions,
  // clipboard
  ...clipboardActions,
  ...permissionActions,
  // friends
  ...friendActions,
  // groups
  ...groupActions,
  // account
  ...accountActions,
  // settings
  ...settingsActions,
  // recovery
  ...recoveryActions,
  // mailbox and links
  ...linkActions,
  // diagnostics
  ...diagnosticsActions,
  // flows
  ...enrollmentActions,
  // no desktop behaviour
  ...platformGapActions,
} satisfies Record<string, Action>;

export type Actions = typeof actions;
void getLocal;
