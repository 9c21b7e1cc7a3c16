// The main-window screens. Until the stores and screens arrive this shows the
// route, the parked files and the program's version.
import { useEffect, useState } from 'preact/hooks';
import { call } from './journal';
import { userMessage } from './errors';
import { route, transfers } from './store';
import type { ShellProps } from './MainApp';

function useStore<T>(s: { get(): T; subscribe(fn: (v: T) => void): () => void }): T {
  const [v, setV] = useState(s.get());
  useEffect(() => s.subscribe(setV), [s]);
  return v;
}

export function AppShell({ popup }: ShellProps) {
  const path = useStore(route);
  const t = useStore(transfers);
  const [version, setVersion] = useState<string>('');
  const [failure, setFailure] = useState<string>('');

  useEffect(() => {
    call<string>('core_version', {})
      .then((v) => setVersion(String(v)))
      .catch((err) => setFailure(userMessage(err)));
  }, []);

  return (
    <div class="qv-placeholder" data-popup={popup ? 'true' : 'false'}>
      <div data-testid="route">{path}</div>
      <ul data-testid="parked">
        {t.pendingShare.map((p) => (
          <li key={p}>{p}</li>
        ))}
      </ul>
      <div data-testid="version">{version}</div>
      {failure ? <div data-testid="failure">{failure}</div> : null}
    </div>
  );
}
