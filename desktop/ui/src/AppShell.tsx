// The main-window screens, loaded on demand by the entry script.
import { Shell } from './nav/Shell';
import type { ShellProps } from './MainApp';

export function AppShell({ popup }: ShellProps) {
  return <Shell popup={popup} />;
}
