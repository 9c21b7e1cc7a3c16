// Diagnostics: the debug snapshot, the error journal and its level.
import { call } from '../journal';
import { ActionError } from './errors';

const JOURNAL_LEVELS = ['off', 'error', 'warn', 'info', 'debug'];

export const diagnosticsActions = {
  debugSnapshot: () => call<string>('debug_snapshot', {}),
  async journalRead(limit: number) {
    try {
      return await call<any[]>('error_journal_read', { limit });
    } catch (err) {
      if (/not\s+found/i.test(String((err as any)?.message)))
        throw new ActionError('Diagnostics are not available in this build — the running native half has no journal commands. Rebuild and restart the app.');
      throw err;
    }
  },
  journalExportPath: () => call<string | null>('error_journal_path', {}).catch(() => ''),
  journalAppend: (level: string, tag: string, message: string) => call('error_journal_append', { level, tag, message }).catch(() => undefined),
  journalLevel: () => call<string>('journal_level', {}),
  async setJournalLevel(level: string) {
    if (!JOURNAL_LEVELS.includes(level)) throw new ActionError(`journal level: unknown level ${level}`);
    await call('set_journal_level', { level });
  },
};
