import { useEffect, useState } from 'preact/hooks';
import { Screen, Button, ErrorLine, useAction } from '../kit';
import { actions } from '../../actions';
import { clockTime, diagnosticsExport, levelOf, type JournalEntry } from './journal_export';

export function Diagnostics() {
  const [level, setLevel] = useState('');
  const [entries, setEntries] = useState<JournalEntry[]>([]);
  const [path, setPath] = useState('');
  const act = useAction(async (fn: () => Promise<unknown>) => fn());
  useEffect(() => {
    actions.journalLevel().then((l) => setLevel(String(l)), () => {});
    act.run(async () => setEntries(((await actions.journalRead(500)) ?? []) as JournalEntry[]));
    actions.journalExportPath().then((p) => setPath(String(p ?? '')));
  }, []);
  return (
    <Screen title="Diagnostics" back testid="diagnostics">
      <div class="qv-filters">
        {['off', 'error', 'warn', 'info', 'debug'].map((l) => (
          <button class={level === l ? 'qv-chip qv-chip-on' : 'qv-chip'} onClick={() => act.run(async () => (await actions.setJournalLevel(l), setLevel(l)))}>
            {l}
          </button>
        ))}
      </div>
      {path ? <div class="qv-mono">{path}</div> : null}
      <Button onClick={() => act.run(() => actions.copyText(diagnosticsExport(entries)))}>Copy</Button>
      <ul class="qv-list">
        {entries.map((e) => (
          <li class="qv-row">
            <span class="qv-mono">{clockTime(e.ts_ms)}</span> <span>{levelOf(e.level)}</span> <span>{e.action}</span> {e.code ? <span>{e.code}</span> : null} <span>{e.reason}</span>
          </li>
        ))}
      </ul>
      <ErrorLine error={act.error} />
    </Screen>
  );
}
