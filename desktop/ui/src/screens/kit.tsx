// Small building blocks the screens share.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { presentedOf } from '../actions/errors';
import { copyText } from '../actions';
import { nav } from '../nav/navigator';
import { featureOn, lacking, UNAVAILABLE_NOTE, type Feature } from '../state/features';

export function useStore<T>(s: { get(): T; subscribe(fn: (v: T) => void): () => void }): T {
  const [v, setV] = useState(s.get());
  useEffect(() => s.subscribe(setV), [s]);
  return v;
}

// Whether the running program has what `feature` needs.
export function useFeature(feature: Feature): boolean {
  return featureOn(useStore(lacking), feature);
}

export function Unavailable() {
  return (
    <div class="qv-card" data-testid="unavailable">
      {UNAVAILABLE_NOTE}
    </div>
  );
}

export function Screen(props: { title?: string; kicker?: string; children?: ComponentChildren; testid?: string; back?: boolean }) {
  return (
    <section class="qv-page" data-testid={props.testid}>
      {props.back && nav.canGoBack() ? (
        <button class="qv-link qv-back" onClick={() => nav.back()}>
          ← Back
        </button>
      ) : null}
      {props.kicker ? <div class="qv-kicker">{props.kicker}</div> : null}
      {props.title ? <h1 class="qv-title">{props.title}</h1> : null}
      {props.children}
    </section>
  );
}

export function Button(props: { onClick?: () => unknown; children: ComponentChildren; kind?: 'primary' | 'ghost' | 'danger'; disabled?: boolean; testid?: string }) {
  return (
    <button class={`qv-btn qv-btn-${props.kind ?? 'primary'}`} disabled={props.disabled} data-testid={props.testid} onClick={() => void props.onClick?.()}>
      {props.children}
    </button>
  );
}

export function Section(props: { title: string; children?: ComponentChildren }) {
  return (
    <div class="qv-section">
      <div class="qv-kicker">{props.title}</div>
      {props.children}
    </div>
  );
}

export function NavRow(props: { label: string; to?: string; params?: Record<string, unknown>; detail?: string; onClick?: () => void; testid?: string }) {
  return (
    <button class="qv-row" data-testid={props.testid} onClick={() => (props.onClick ? props.onClick() : props.to && nav.push(props.to, props.params))}>
      <span class="qv-row-label">{props.label}</span>
      {props.detail ? <span class="qv-row-detail">{props.detail}</span> : null}
    </button>
  );
}

export function Toggle(props: { label: string; on: boolean; onChange: (on: boolean) => unknown; note?: string }) {
  return (
    <label class="qv-row qv-toggle">
      <span class="qv-row-label">{props.label}</span>
      <input type="checkbox" checked={props.on} onChange={(e) => void props.onChange((e.target as HTMLInputElement).checked)} />
      {props.note ? <span class="qv-note">{props.note}</span> : null}
    </label>
  );
}

// A failure under the control that started it, with its code to copy.
export function ErrorLine({ error }: { error: unknown }) {
  if (!error) return null;
  const p = presentedOf(error);
  return (
    <div class="qv-error" role="alert">
      <span>{p.note}</span>
      {p.code ? (
        <button class="qv-link" onClick={() => void copyText(p.code!)}>
          Copy error code
        </button>
      ) : null}
    </div>
  );
}

// Runs an action, keeping its busy state and its failure for the screen.
export function useAction<A extends unknown[], R>(fn: (...a: A) => Promise<R>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const run = async (...a: A): Promise<R | undefined> => {
    setBusy(true);
    setError(null);
    try {
      return await fn(...a);
    } catch (err) {
      setError(err);
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  return { run, busy, error, setError };
}

export function Empty(props: { title: string; text?: string; children?: ComponentChildren }) {
  return (
    <div class="qv-empty">
      <div class="qv-empty-title">{props.title}</div>
      {props.text ? <div class="qv-muted">{props.text}</div> : null}
      {props.children}
    </div>
  );
}
