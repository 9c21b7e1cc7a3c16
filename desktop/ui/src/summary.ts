// Journal lines never show argument values: only their shape.

export function cutLine(line: string, max: number): string {
  const chars = Array.from(line);
  if (chars.length <= max) return line;
  return chars.slice(0, max - 1).join('') + '…';
}

export function summariseValue(v: unknown): string {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'string') return `str(${v.length})`;
  if (Array.isArray(v)) return `[${v.length}]`;
  if (typeof v === 'object') return '{}';
  return String(v);
}

// "{key: summary, ...}" for an argument object; anything else summarised alone.
export function summariseArgs(args: unknown, quoteSafe = false): string {
  if (args === null || args === undefined) return '';
  if (typeof args !== 'object' || Array.isArray(args)) return summariseArgValue(args, quoteSafe);
  return Object.entries(args as Record<string, unknown>)
    .map(([k, v]) => `${k}: ${summariseArgValue(v, quoteSafe)}`)
    .join(', ');
}

const quotable = /^[A-Za-z0-9_-]{1,40}$/;

function summariseArgValue(v: unknown, quoteSafe: boolean): string {
  if (quoteSafe && typeof v === 'string' && quotable.test(v) && !/^[0-9]+$/.test(v)) return `"${v}"`;
  return summariseValue(v);
}

export function errorCodeOf(err: unknown): string {
  const e = err as { errorCode?: unknown; userInfo?: { errorCode?: unknown } } | null;
  const code = e && typeof e === 'object' ? e.errorCode ?? e.userInfo?.errorCode : undefined;
  return typeof code === 'string' && /^E-[0-9A-F]{4}$/.test(code) ? code : 'E-????';
}
