// The client boot, run at most once per page. The stores, screens and actions
// come later; for now the boot opens the core and probes the optional commands.
import { isUnsupportedCommand } from './bridge';
import { call, installConsoleSink, journalDebug, refreshJournalLevel, setJournal } from './journal';
import { route } from './store';

export const DOWNLOAD_DIR_KEY = 'qv.downloadDir';

let booted: Promise<void> | undefined;

function storedDownloadDir(): string | null {
  try {
    const v = localStorage.getItem(DOWNLOAD_DIR_KEY);
    return v && v.length > 0 ? v : null;
  } catch {
    return null;
  }
}

async function probeJournal(): Promise<void> {
  try {
    await call('error_journal_path', {});
    setJournal(true, 'info');
    installConsoleSink();
    await refreshJournalLevel();
  } catch (err) {
    if (!isUnsupportedCommand(err)) setJournal(true, 'info');
    else setJournal(false, 'off');
  }
}

export function bootClient(): Promise<void> {
  booted ??= (async () => {
    route.subscribe((path) => journalDebug('nav', path));
    await call('new_core', { downloadDir: storedDownloadDir() });
    void probeJournal();
  })();
  return booted;
}
