import { useEffect, useState } from 'preact/hooks';
import type { ComponentType } from 'preact';
import { host } from './bridge';
import { bootClient } from './boot';
import { readDropped, skippedText } from './drop';
import { notice } from './dialogs';
import { reportFailure } from './journal';
import { transfers } from './store';
import { nav } from './nav/navigator';

export interface ShellProps {
  popup: boolean;
}

let shellModule: Promise<{ AppShell: ComponentType<ShellProps> }> | undefined;

export function parkShare(paths: string[]): void {
  transfers.update((t) => ({ ...t, pendingShare: paths }));
  nav.push('/transfer/recipient');
}

export function MainApp({ popup }: { popup: boolean }) {
  const [Shell, setShell] = useState<ComponentType<ShellProps> | null>(null);
  const [hover, setHover] = useState(false);

  useEffect(() => {
    bootClient().catch((err) => reportFailure('boot', String(err?.message ?? err)));
    shellModule ??= import('./AppShell');
    shellModule.then((m) => setShell(() => m.AppShell));
  }, []);

  useEffect(() => {
    if (popup) return undefined;
    return host().onDrop(async (e) => {
      if (e.type === 'enter' || e.type === 'over') setHover(true);
      else setHover(false);
      if (e.type !== 'drop') return;
      const { read, skipped } = await readDropped(e.paths);
      if (skipped > 0) void notice('Some items were skipped', skippedText(skipped));
      if (read.length > 0) parkShare(read);
    });
  }, [popup]);

  return <div class={hover ? 'qv-main qv-hover' : 'qv-main'}>{Shell ? <Shell popup={popup} /> : null}</div>;
}
