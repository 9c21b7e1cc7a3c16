// The content pickers: files, quick text, a web link and clipboard clips.
import { useEffect, useState } from 'preact/hooks';
import { Screen, Button, useStore, ErrorLine, useFeature, Unavailable } from '../kit';
import * as S from '../../state/stores';
import { nav } from '../../nav/navigator';
import { actions } from '../../actions';
import { formatSize, hostOf, relativeTime } from '../../state/format';
import { sendToSelection, type TargetOutcome } from './sending';
import { Outcomes } from './Outcomes';

function useSender() {
  const [outcomes, setOutcomes] = useState<TargetOutcome[]>([]);
  const [busy, setBusy] = useState(false);
  const send = async (what: { paths?: string[]; text?: string }) => {
    setBusy(true);
    const out = await sendToSelection(what);
    setBusy(false);
    setOutcomes(out.filter((o) => o.line));
  };
  return { outcomes, busy, send };
}

export function FilesPicker() {
  const [files, setFiles] = useState<{ path: string; name: string; size: number }[]>([]);
  const [error, setError] = useState<unknown>(null);
  const s = useSender();
  return (
    <Screen title="Send files" testid="send-files">
      <Button kind="ghost" onClick={() => nav.back()}>
        Close
      </Button>
      <Button
        kind="ghost"
        testid="choose-files"
        onClick={async () => {
          try {
            const picked = await actions.pickFiles();
            if (picked.length) setFiles(picked);
          } catch (err) {
            setError(err);
          }
        }}
      >
        Choose files
      </Button>
      <ul class="qv-list">
        {files.map((f) => (
          <li class="qv-row">
            <span class="qv-row-label">{f.name}</span>
            <span class="qv-row-detail">{formatSize(f.size)}</span>
          </li>
        ))}
      </ul>
      <Button disabled={files.length === 0 || s.busy} testid="send-button" onClick={() => s.send({ paths: files.map((f) => f.path) })}>
        {`Send ${files.length}`}
      </Button>
      <ErrorLine error={error} />
      <Outcomes outcomes={s.outcomes} paths={files.map((f) => f.path)} />
    </Screen>
  );
}

export const TEXT_MAX = 2000;

export function QuickText() {
  const [text, setText] = useState('');
  const s = useSender();
  const on = useFeature('text');
  return (
    <Screen title="Send quick text" testid="send-text">
      <Button kind="ghost" onClick={() => nav.back()}>
        Close
      </Button>
      {on ? null : <Unavailable />}
      <textarea
        class="qv-input"
        data-testid="quick-text"
        placeholder="Type or paste your message…"
        maxLength={TEXT_MAX}
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value.slice(0, TEXT_MAX))}
      />
      <div class="qv-muted" data-testid="text-counter">{`${text.length}/${TEXT_MAX}`}</div>
      <Button disabled={!on || text.length === 0 || s.busy} testid="send-button" onClick={() => s.send({ text })}>
        Send
      </Button>
      <div class="qv-foot">END-TO-END ENCRYPTED · NO PREVIEW SENT TO SERVERS</div>
      <Outcomes outcomes={s.outcomes} paths={[]} />
    </Screen>
  );
}

export function WebLink() {
  const [url, setUrl] = useState('');
  const [note, setNote] = useState('');
  const s = useSender();
  const label = hostOf(url.trim()) || 'Untitled link';
  const body = note.trim() ? `${url.trim()}\n\n${note.trim()}` : url.trim();
  const on = useFeature('text');
  return (
    <Screen title="Send a web link" testid="send-link">
      <Button kind="ghost" onClick={() => nav.back()}>
        Close
      </Button>
      {on ? null : <Unavailable />}
      <input class="qv-input" placeholder="https://" value={url} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
      <Button kind="ghost" onClick={async () => setUrl(String((await actions.pasteText().catch(() => '')) ?? '').trim())}>
        Paste
      </Button>
      <input class="qv-input" placeholder="Add a note (optional)" value={note} onInput={(e) => setNote((e.target as HTMLInputElement).value)} />
      <div class="qv-card">{label}</div>
      <Button disabled={!on || !url.trim() || s.busy} onClick={() => s.send({ text: body })}>
        Send
      </Button>
      <Outcomes outcomes={s.outcomes} paths={[]} />
    </Screen>
  );
}

export function ClipboardPicker() {
  const clip = useStore(S.clipboard);
  const [ticked, setTicked] = useState<string[]>([]);
  const s = useSender();
  const texts = clip.history.filter((c) => c.kind === 'text');
  useEffect(() => void 0, []);
  return (
    <Screen title="Send clipboard" testid="send-clipboard">
      <Button kind="ghost" onClick={() => nav.back()}>
        Close
      </Button>
      <ul class="qv-list">
        {texts.map((c) => (
          <li>
            <label class="qv-row">
              <input type="checkbox" checked={ticked.includes(c.key)} onChange={() => setTicked(ticked.includes(c.key) ? ticked.filter((k) => k !== c.key) : [...ticked, c.key])} />
              <span class="qv-kicker">{`FROM ${c.source.toUpperCase()}`}</span>
              <span class="qv-muted">{relativeTime(c.at)}</span>
              <span class={c.mono ? 'qv-mono' : ''}>{c.content}</span>
            </label>
          </li>
        ))}
      </ul>
      <Button
        disabled={ticked.length === 0 || s.busy}
        onClick={async () => {
          const parts = await Promise.all(ticked.map((k) => actions.readClipText(k).catch(() => texts.find((c) => c.key === k)?.content ?? '')));
          await s.send({ text: parts.join('\n\n') });
        }}
      >
        {`Send ${ticked.length}`}
      </Button>
      <Outcomes outcomes={s.outcomes} paths={[]} />
    </Screen>
  );
}
