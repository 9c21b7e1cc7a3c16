import { useEffect, useState } from 'preact/hooks';
import { host } from './bridge';
import { readDropped, skippedText } from './drop';
import { MainApp, parkShare } from './MainApp';

export function QuickSend() {
  const [hover, setHover] = useState(false);
  const [skipped, setSkipped] = useState(0);
  const [opened, setOpened] = useState(false);

  useEffect(() => {
    if (opened) return undefined;
    return host().onDrop(async (e) => {
      if (e.type === 'enter' || e.type === 'over') setHover(true);
      else setHover(false);
      if (e.type !== 'drop') return;
      const result = await readDropped(e.paths);
      setSkipped(result.skipped);
      if (result.read.length > 0) {
        parkShare(result.read);
        setOpened(true);
      }
    });
  }, [opened]);

  if (opened) return <MainApp popup={true} />;
  return (
    <div class="qv-screen">
      <div class={hover ? 'qv-drop qv-hover' : 'qv-drop'} data-testid="drop-zone">
        <div class="qv-drop-title">Drop files here</div>
        {skipped > 0 ? <div class="qv-skipped">{skippedText(skipped)}</div> : null}
      </div>
    </div>
  );
}
