// The journal's entries as the Diagnostics screen shows and exports them.
export const EXPORT_LIMIT = 120_000;
const LEVELS = ['debug', 'info', 'warn', 'error', 'crash'];

export interface JournalEntry {
  ts_ms?: number;
  level?: string;
  action?: string;
  reason?: string;
  context_lines?: string[];
  code?: string | null;
}

export const levelOf = (l: unknown) => (LEVELS.includes(String(l)) ? String(l) : 'error');

export function clockTime(ts: unknown): string {
  if (typeof ts !== 'number' || !Number.isFinite(ts) || ts <= 0) return '--:--:--';
  const d = new Date(ts);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

function block(e: JournalEntry): string {
  const time = typeof e.ts_ms === 'number' && e.ts_ms > 0 ? new Date(e.ts_ms).toISOString() : '(no timestamp)';
  const code = e.code ? ` [${e.code}]` : '';
  const head = `[${time}] ${levelOf(e.level).toUpperCase()} ${e.action ?? ''}${code}: ${e.reason ?? ''}`;
  return [head, ...(e.context_lines ?? []).map((l) => `    ${l}`)].join('\n');
}

// Newest first, as read; stops before the limit and says how many were left out.
export function diagnosticsExport(entries: JournalEntry[], header?: string): string {
  let out = 'Quorvane diagnostics\n';
  if (header) out += `${header}\n`;
  let used = 0;
  for (const e of entries) {
    const piece = `\n${block(e)}\n`;
    const omitted = entries.length - used - 1;
    const tail = omitted > 0 ? `\n(${omitted} older ${omitted === 1 ? 'entry' : 'entries'} omitted from this export.)\n` : '';
    if (out.length + piece.length + tail.length >= EXPORT_LIMIT) break;
    out += piece;
    used += 1;
  }
  const left = entries.length - used;
  if (left > 0) out += `\n(${left} older ${left === 1 ? 'entry' : 'entries'} omitted from this export.)\n`;
  return out;
}
