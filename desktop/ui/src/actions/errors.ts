// An action's failure, carrying what the screen shows and an optional block
// the screen acts on ("pick-device", "no-devices", "declined").
import { presentError, type PresentedError } from '../errors';

export class ActionError extends Error {
  presented: PresentedError;
  block?: string;
  cause?: unknown;
  constructor(message: string, opts: { block?: string; cause?: unknown; presented?: PresentedError } = {}) {
    super(message);
    this.block = opts.block;
    this.cause = opts.cause;
    this.presented = opts.presented ?? { note: message, kind: 'unknown', action: 'none' };
  }
}

// A server call's failure, presented and rethrown with its code.
export function serverFailure(err: unknown, remedyCode?: string): ActionError {
  const p = presentError(err);
  if (p.kind === 'unknown') console.warn('[quorvane] unclassified server error:', err);
  if (remedyCode && p.code === remedyCode) p.remedy = 'choose-download-dir';
  const e = new ActionError(p.note, { cause: err, presented: p });
  (e as any).code = p.code;
  return e;
}

export function presentedOf(err: unknown): PresentedError {
  if (err instanceof ActionError) return err.presented;
  return presentError(err);
}
